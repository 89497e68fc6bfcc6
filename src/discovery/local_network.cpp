/*
 * Turns the system's interface address list into the IPv4 networks to probe, and does the prefix
 * and broadcast arithmetic for them. local_networks copies the system's list into entries;
 * usable_networks then groups these by interface name, drops whole interfaces by their merged
 * flags and pairs each remaining IPv4 address with its prefix length. No state is kept between
 * calls.
 */
#include "discovery/local_network.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <fmt/format.h>

namespace pellory {

namespace {

std::uint32_t netmask_bits(int prefix_len) {
  // Shifting a 32-bit value by 32 is undefined, hence /0 apart.
  return prefix_len == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_len);
}

std::optional<Ipv4Address> ipv4_of(const sockaddr* address) {
  // An entry of the system's list may have no address at all, so the pointer is tested before the
  // family.
  if (address == nullptr || address->sa_family != AF_INET) return std::nullopt;
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  return Ipv4Address::from_uint(ntohl(in->sin_addr.s_addr));
}

struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // Points into the vector given to group_by_name, which must outlive the groups and stay
  // unchanged.
  std::vector<const InterfaceEntry*> entries;
};

std::vector<Interface> group_by_name(const std::vector<InterfaceEntry>& entries) {
  std::vector<Interface> interfaces;
  for (const InterfaceEntry& entry : entries) {
    auto found = std::ranges::find(interfaces, entry.name, &Interface::name);
    if (found == interfaces.end()) {
      interfaces.emplace_back().name = entry.name;
      // emplace_back may have moved the elements, which leaves found dangling.
      found = std::prev(interfaces.end());
    }
    found->up |= entry.up;
    found->loopback |= entry.loopback;
    found->entries.push_back(&entry);
  }
  return interfaces;
}

}  // namespace

std::string to_string(const LocalNetwork& network) {
  return fmt::format("{}/{}", to_string(network.address), network.prefix_len);
}

Ipv4Address broadcast_address(const LocalNetwork& network) {
  return Ipv4Address::from_uint(network.address.to_uint() | ~netmask_bits(network.prefix_len));
}

int prefix_length(std::optional<Ipv4Address> netmask) {
  if (!netmask) return 0;
  std::uint32_t bits = netmask->to_uint();
  int ones = std::countl_one(bits);
  return bits == netmask_bits(ones) ? ones : 0;
}

std::vector<LocalNetwork> usable_networks(const std::vector<InterfaceEntry>& entries) {
  std::vector<LocalNetwork> networks;
  for (const Interface& interface : group_by_name(entries)) {
    if (!interface.up || interface.loopback) continue;
    for (const InterfaceEntry* entry : interface.entries) {
      // An address without a netmask becomes a /0 network, whose broadcast address is
      // 255.255.255.255.
      if (entry->ipv4) networks.push_back({*entry->ipv4, prefix_length(entry->netmask)});
    }
  }
  return networks;
}

std::vector<LocalNetwork> local_networks() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<InterfaceEntry> entries;
  for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
    // The name is copied into a string, so the entries outlast the freed list.
    entries.push_back({
        .name = item->ifa_name,
        .up = (item->ifa_flags & IFF_UP) != 0,
        .loopback = (item->ifa_flags & IFF_LOOPBACK) != 0,
        .ipv4 = ipv4_of(item->ifa_addr),
        .netmask = ipv4_of(item->ifa_netmask),
    });
  }
  ::freeifaddrs(list);
  return usable_networks(entries);
}

}  // namespace pellory
