#pragma once
// The machine's IPv4 networks: one interface address with its prefix length,
// and the rules that pick the networks a scan probes.

#include <optional>
#include <string>
#include <vector>

#include "common/ipv4.hpp"

namespace pellory {

struct LocalNetwork {
  Ipv4Address address;  // the interface's own address, not the network's
  int prefix_len = 0;   // 0 to 32

  bool operator==(const LocalNetwork&) const = default;
};

// "192.168.1.23/24"
std::string to_string(const LocalNetwork& network);

// The address with all host bits set: /0 gives 255.255.255.255, /32 the
// address itself.
Ipv4Address broadcast_address(const LocalNetwork& network);

// Leading one bits of the netmask; 0 for a missing mask or one whose ones
// are not a single run from the top.
int prefix_length(std::optional<Ipv4Address> netmask);

// One entry of the system's interface address list.
struct InterfaceEntry {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::optional<Ipv4Address> ipv4;  // none for IPv6 and for entries without address
  std::optional<Ipv4Address> netmask;
};

// Groups entries by interface name (in order of first occurrence, flags
// merged), keeps interfaces that are up and not loopback, and makes one
// network of each of their IPv4 addresses, in list order.
std::vector<LocalNetwork> usable_networks(const std::vector<InterfaceEntry>& entries);

// usable_networks of the system's list; empty when it cannot be read.
std::vector<LocalNetwork> local_networks();

}  // namespace pellory
