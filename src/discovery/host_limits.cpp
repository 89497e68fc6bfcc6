/*
 * Checks each answered host against two caps, one per address and one for the whole scan. Repeats
 * are looked up first, so a host already listed is kept even when both caps are reached.
 */
#include "discovery/host_limits.hpp"

#include <fmt/format.h>

#include <utility>

namespace pellory {

HostLimits::Decision HostLimits::admit(const Host& host) {
  if (listed_.contains(host)) return {true, std::nullopt};
  std::size_t& names = names_[host.ip];
  if (names >= MAX_NAMES_PER_ADDRESS) {
    if (!addresses_reported_.insert(host.ip).second) return {false, std::nullopt};
    return {false, fmt::format("Host {} answered with more than {} names: the others are not listed",
                               to_string(host.ip), MAX_NAMES_PER_ADDRESS)};
  }
  if (listed_.size() >= MAX_HOSTS) {
    if (std::exchange(hosts_reported_, true)) return {false, std::nullopt};
    return {false, fmt::format("More than {} hosts answered: the others are not listed", MAX_HOSTS)};
  }
  // Counted only after both caps have passed, so refused names never add to it: an address's 16th
  // name is kept, its 17th refused.
  ++names;
  listed_.insert(host);
  return {true, std::nullopt};
}

}  // namespace pellory
