/*
 * Converts IPv4 addresses between four octets, a 32-bit number and dotted text; what to_string
 * writes, parse_dotted_decimal reads back to the same address.
 */
#include "common/ipv4.hpp"

#include <fmt/format.h>

namespace pellory {

std::uint32_t Ipv4Address::to_uint() const {
  return std::uint32_t{octets[0]} << 24 | std::uint32_t{octets[1]} << 16 |
         std::uint32_t{octets[2]} << 8 | std::uint32_t{octets[3]};
}

Ipv4Address Ipv4Address::from_uint(std::uint32_t value) {
  return {{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
           static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}};
}

std::string to_string(Ipv4Address address) {
  const auto& o = address.octets;
  return fmt::format("{}.{}.{}.{}", o[0], o[1], o[2], o[3]);
}

std::optional<Ipv4Address> parse_dotted_decimal(std::string_view text) {
  Ipv4Address address;
  for (size_t index = 0; index < 4; ++index) {
    if (index > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    unsigned value = 0;
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      // Checked after each digit, so a long run of digits stops before value can overflow: 256
      // fails at its third digit.
      if (value > 255) return std::nullopt;
      ++digits;
    }
    // An empty part, as in "1..2.3", ends here.
    if (digits == 0) return std::nullopt;
    text.remove_prefix(digits);
    address.octets[index] = static_cast<std::uint8_t>(value);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

}  // namespace pellory
