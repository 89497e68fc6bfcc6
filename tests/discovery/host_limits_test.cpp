/*
 * Feeds hosts one at a time to a HostLimits and checks the decision: whether the host is kept, and
 * the message that comes with the first drop alone. Each test fills one limit, goes over it twice,
 * then admits a listed host again; the object remembers earlier calls, so their order matters.
 */
#include "discovery/host_limits.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace pellory {
namespace {

Host host(std::string name, std::uint8_t last) { return {std::move(name), Ipv4Address{{10, 0, 1, last}}}; }

TEST(HostLimits, AnAddressListsSixteenNamesAndSaysOnceWhenItDropsMore) {
  HostLimits limits;
  for (std::size_t n = 0; n < MAX_NAMES_PER_ADDRESS; ++n) {
    const auto decision = limits.admit(host(fmt::format("name{}", n), 1));
    EXPECT_TRUE(decision.keep && !decision.report) << n;
  }
  const auto first_drop = limits.admit(host("one more", 1));
  EXPECT_FALSE(first_drop.keep);
  EXPECT_EQ(first_drop.report, "Host 10.0.1.1 answered with more than 16 names: the others are not listed");
  const auto second_drop = limits.admit(host("and another", 1));
  EXPECT_FALSE(second_drop.keep || second_drop.report);
  // A name listed before is still kept, and so is another address.
  EXPECT_TRUE(limits.admit(host("name0", 1)).keep);
  EXPECT_TRUE(limits.admit(host("one more", 2)).keep);
}

TEST(HostLimits, AScanListsAtMostMaxHostsAndSaysOnceWhenItDropsMore) {
  HostLimits limits;
  for (std::size_t n = 0; n < MAX_HOSTS; ++n)
    ASSERT_TRUE(limits.admit({"dev", Ipv4Address::from_uint(0x0A000000 + static_cast<std::uint32_t>(n))}).keep);
  const auto first_drop = limits.admit(host("late", 200));
  EXPECT_FALSE(first_drop.keep);
  EXPECT_EQ(first_drop.report, "More than 4096 hosts answered: the others are not listed");
  const auto second_drop = limits.admit(host("later", 201));
  EXPECT_FALSE(second_drop.keep || second_drop.report);
  EXPECT_TRUE(limits.admit({"dev", Ipv4Address::from_uint(0x0A000000)}).keep);
}

}  // namespace
}  // namespace pellory
