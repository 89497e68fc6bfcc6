/*
 * Checks how interface entries become usable IPv4 networks, and the prefix and broadcast
 * arithmetic around them. The helpers turn short literals into addresses and entries, and results
 * are mostly compared in their "address/prefix" text form. The filtering test joins the pieces:
 * flags are combined by interface name, netmasks become prefix lengths, and the order of the
 * output is part of the expectation.
 */
#include "discovery/local_network.hpp"

#include <gtest/gtest.h>

namespace pellory {
namespace {

// Dereferences the parse result unchecked, so pass only well-formed dotted text.
Ipv4Address ip(std::string_view text) { return *parse_dotted_decimal(text); }

TEST(LocalNetwork, BroadcastAddressSetsAllHostBits) {
  struct Case {
    const char* address;
    int prefix_len;
    const char* broadcast;
  };
  // With /23 the low nine bits are set: the third octet 1 already has its lowest bit on, so the
  // result equals that of /24. The ends matter too: /0 sets all 32 bits and /32 sets none.
  const Case cases[] = {
      {"10.1.2.3", 0, "255.255.255.255"},
      {"10.1.2.3", 8, "10.255.255.255"},
      {"192.168.1.23", 24, "192.168.1.255"},
      {"192.168.1.23", 23, "192.168.1.255"},
      {"192.168.1.23", 32, "192.168.1.23"},
  };
  for (const Case& c : cases) {
    LocalNetwork network{ip(c.address), c.prefix_len};
    SCOPED_TRACE(to_string(network));
    EXPECT_EQ(to_string(broadcast_address(network)), c.broadcast);
  }
}

TEST(LocalNetwork, TextFormIsAddressSlashPrefix) {
  EXPECT_EQ(to_string(LocalNetwork{ip("192.168.1.23"), 24}), "192.168.1.23/24");
  EXPECT_EQ(to_string(LocalNetwork{ip("0.0.0.0"), 0}), "0.0.0.0/0");
}

TEST(LocalNetwork, PrefixLengthCountsOneUnbrokenRunFromTheTop) {
  struct Case {
    std::optional<const char*> netmask;
    int prefix_len;
  };
  const Case cases[] = {
      {"255.255.255.0", 24},   {"255.255.254.0", 23}, {"255.255.255.255", 32},
      {"255.255.255.254", 31}, {"128.0.0.0", 1},      {"0.0.0.0", 0},
      {"255.0.255.0", 0},      {"0.255.255.255", 0},  {"255.255.255.1", 0},
      {std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.netmask.value_or("no netmask"));
    std::optional<Ipv4Address> netmask;
    if (c.netmask) netmask = ip(*c.netmask);
    EXPECT_EQ(prefix_length(netmask), c.prefix_len);
  }
}

// Leaving out address or netmask keeps that field unset, as in entries that carry only flags.
InterfaceEntry entry(std::string name, bool up, std::optional<const char*> address = {},
                     std::optional<const char*> netmask = {}, bool loopback = false) {
  InterfaceEntry result;
  result.name = std::move(name);
  result.up = up;
  result.loopback = loopback;
  if (address) result.ipv4 = ip(*address);
  if (netmask) result.netmask = ip(*netmask);
  return result;
}

TEST(LocalNetwork, UsableNetworksFollowTheInterfaceRules) {
  const std::vector<InterfaceEntry> entries = {
      entry("lo", true, {}, {}, true),                             // link entry of loopback
      entry("lo", true, "127.0.0.1", "255.0.0.0", true),           // loopback: skipped
      entry("eth0", true),                                         // no address (link layer)
      entry("wlan0", false, "172.16.0.9", "255.255.0.0"),          // down: skipped
      entry("eth0", true, "10.0.0.5", "255.0.0.0"),                // kept
      entry("br0", false),                                         // flags merged: br0 is up,
      entry("br0", true, "198.18.0.1", "255.255.0.0"),             // so this is kept
      entry("eth0", true),                                         // IPv6 entry: no IPv4 address
      entry("eth0", true, "192.168.7.2", "255.255.255.0"),         // second address of eth0
      entry("tun0", true, "100.64.0.2"),                           // no netmask: /0
      entry("veth1", true, "198.19.0.1", "255.255.255.0"),         // loopback flag on another
      entry("veth1", false, {}, {}, true),                         // entry of the same name
  };
  std::vector<std::string> networks;
  for (const LocalNetwork& network : usable_networks(entries)) networks.push_back(to_string(network));
  // Grouped by name in order of first occurrence, addresses in list order.
  EXPECT_EQ(networks, (std::vector<std::string>{"10.0.0.5/8", "192.168.7.2/24", "198.18.0.1/16",
                                                "100.64.0.2/0"}));
}

TEST(LocalNetwork, NoEntriesGiveNoNetworks) { EXPECT_TRUE(usable_networks({}).empty()); }

}  // namespace
}  // namespace pellory
