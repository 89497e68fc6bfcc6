#pragma once
// IPv4 addresses as four octets, most significant first.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellory {

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};

  // Octet-wise order is the order of the 32-bit number.
  auto operator<=>(const Ipv4Address&) const = default;

  std::uint32_t to_uint() const;
  static Ipv4Address from_uint(std::uint32_t value);
};

// Dotted decimal without leading zeros: "10.0.0.7".
std::string to_string(Ipv4Address address);

// Four decimal numbers 0..255 (leading zeros allowed) separated by single
// dots, nothing else around them.
std::optional<Ipv4Address> parse_dotted_decimal(std::string_view text);

}  // namespace pellory
