/*
 * Checks an IPv4 address value in its three forms: dotted text, 32-bit number and ordered value.
 * The number is the reference for the other checks, since conversion is tested in both directions
 * and comparison must agree with it.
 */
#include "common/ipv4.hpp"

#include <gtest/gtest.h>

namespace pellory {
namespace {

TEST(Ipv4Address, ToStringWritesPlainDottedDecimal) {
  EXPECT_EQ(to_string(Ipv4Address{{10, 0, 0, 7}}), "10.0.0.7");
  EXPECT_EQ(to_string(Ipv4Address{{0, 0, 0, 0}}), "0.0.0.0");
  EXPECT_EQ(to_string(Ipv4Address{{255, 255, 255, 255}}), "255.255.255.255");
  EXPECT_EQ(to_string(Ipv4Address{{198, 18, 5, 100}}), "198.18.5.100");
}

TEST(Ipv4Address, FirstOctetIsTheMostSignificantByte) {
  struct Case {
    Ipv4Address address;
    std::uint32_t value;
  };
  // The first row reads 10, 0, 0, 1 as 0x0A, 0x00, 0x00, 0x01.
  const Case cases[] = {
      {{{10, 0, 0, 1}}, 0x0A000001},
      {{{198, 18, 0, 255}}, 0xC61200FF},
      {{{0, 0, 0, 0}}, 0},
      {{{255, 255, 255, 255}}, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.address));
    EXPECT_EQ(c.address.to_uint(), c.value);
    EXPECT_EQ(Ipv4Address::from_uint(c.value), c.address);
  }
}

TEST(Ipv4Address, OrdersAsTheNumber) {
  const Ipv4Address pairs[][2] = {
      {{{10, 0, 0, 9}}, {{10, 0, 0, 10}}},
      {{{9, 255, 255, 255}}, {{10, 0, 0, 0}}},
      {{{10, 0, 1, 0}}, {{10, 1, 0, 0}}},
  };
  for (const auto& [low, high] : pairs) {
    SCOPED_TRACE(to_string(low) + " < " + to_string(high));
    EXPECT_LT(low, high);
    EXPECT_LT(low.to_uint(), high.to_uint());
  }
}

}  // namespace
}  // namespace pellory
