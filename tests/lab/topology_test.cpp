/*
 * Feeds sample `ip` output to links_not_forwarding and checks which names it still reports as
 * waiting. One test judges single lines, the other a listing of several links. No real link is
 * needed, since the function works on text alone.
 */
#include "lab/topology.hpp"

#include <gtest/gtest.h>

namespace pellory::lab {
namespace {

// Lines as `ip -o -d link show dev NAME` writes them, shortened after the
// parts that matter.
constexpr std::string_view PORT_DOWN =
    "2: t0@if2: <NO-CARRIER,BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue master br0 "
    "state DOWN mode DEFAULT group default qlen 1000\\    link/ether 66:57:9d:ad:5e:f0 brd "
    "ff:ff:ff:ff:ff:ff promiscuity 1 \\    veth \\    bridge_slave state disabled priority 32";
// The link state is already UP here, so only the bridge_slave part shows that the port does not
// pass traffic yet.
constexpr std::string_view PORT_LEARNING =
    "2: t0@if2: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue master br0 state UP "
    "mode DEFAULT\\    veth \\    bridge_slave state learning priority 32 cost 2";
constexpr std::string_view PORT_FORWARDING =
    "5: d0_0@if2: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue master br0 state UP "
    "mode DEFAULT\\    veth \\    bridge_slave state forwarding priority 32 cost 2";
// The flags include UP and LOWER_UP although the state is LOWERLAYERDOWN, which catches a check
// that looks at the flags.
constexpr std::string_view LINK_WAITING_FOR_PEER =
    "3: lab0@t0: <NO-CARRIER,BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state "
    "LOWERLAYERDOWN mode DEFAULT\\    link/ether 02:00:00:00:00:01 brd ff:ff:ff:ff:ff:ff";
constexpr std::string_view LINK_UP =
    "2: lab0@if2: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP mode "
    "DEFAULT\\    link/ether 02:00:00:00:00:01 brd ff:ff:ff:ff:ff:ff";
// Paired with the name lab1 below, this catches matching by prefix.
constexpr std::string_view LAB10_UP =
    "12: lab10@if2: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP mode "
    "DEFAULT\\    veth";

TEST(LinksNotForwarding, AcceptsOnlyUpLinksAndForwardingPorts) {
  struct Case {
    std::string_view line;
    std::string name;
    bool forwarding;
  };
  const Case cases[] = {
      {PORT_DOWN, "t0", false},
      {PORT_LEARNING, "t0", false},
      {PORT_FORWARDING, "d0_0", true},
      {LINK_WAITING_FOR_PEER, "lab0", false},
      {LINK_UP, "lab0", true},
      {LAB10_UP, "lab1", false},
      {"", "eth0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> expected;
    // A link that does not forward must come back by name; one that does leaves the result empty.
    if (!c.forwarding) expected.push_back(c.name);
    EXPECT_EQ(links_not_forwarding(std::string(c.line) + "\n", {c.name}), expected);
  }
}

TEST(LinksNotForwarding, JudgesEachLineOfAListingByItsOwnName) {
  // The last line has no newline and must still be read. d0_1 has no line at all, so it stays
  // waiting, and the result keeps the order of the names passed in.
  const std::string listing = std::string(LINK_UP) + "\n" + std::string(PORT_DOWN) + "\n" +
                              std::string(PORT_FORWARDING);
  EXPECT_EQ(links_not_forwarding(listing, {"lab0", "t0", "d0_0", "d0_1"}),
            (std::vector<std::string>{"t0", "d0_1"}));
}

}  // namespace
}  // namespace pellory::lab
