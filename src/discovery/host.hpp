#pragma once
// A discovered device and its debug notation in the scan's log lines.

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "common/ipv4.hpp"

namespace pellory {

struct Host {
  std::string hostname;  // exactly as the device sent it, after UTF-8 repair
  Ipv4Address ip;        // the source address of its answer

  // By name as unsigned bytes (std::string compares that way), then by
  // address as a number.
  auto operator<=>(const Host&) const = default;
};

// [Host { hostname: "a\n", ip: 10.0.0.1 }, ...]; double quotes in names
// are escaped too.
std::string debug_text(const std::vector<Host>& hosts);

}  // namespace pellory
