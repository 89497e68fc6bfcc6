/*
 * Builds the text of `ip` batches that wire the lab together, and reads `ip` listings to tell
 * which links carry traffic. Nothing is executed here. The batches depend on one another:
 * tool_commands creates the ports that bridge_commands enslaves, and bridge_commands creates the
 * eth0 that device_commands configures. Link names come from shared helpers, so the commands and
 * the lists of names to check agree.
 */
#include "lab/topology.hpp"

#include <fmt/format.h>

namespace pellory::lab {

namespace {

std::string tool_link(std::size_t n) { return fmt::format("lab{}", n); }
std::string tool_port(std::size_t n) { return fmt::format("t{}", n); }
// The underscore keeps the pairs apart: network 1 with host 12 is d1_12, network 11 with host 2 is
// d11_2.
std::string device_port(std::size_t n, std::size_t h) { return fmt::format("d{}_{}", n, h); }

// Fixed, so that device hosts can know it before the first packet.
std::string tool_mac(std::size_t n) { return fmt::format("02:00:00:00:{:02x}:01", n); }

// The name in a line of `ip -o link show`: "3: lab0@t0: <BROADCAST,...".
std::string_view link_name(std::string_view line) {
  // In "3: lab0@t0: <" the search finds ": " at 1, so the name starts at 3 and stops at the "@" at
  // 7. A link without a peer stops at its colon, and a line without either mark gives an empty
  // name.
  std::size_t start = line.find(": ");
  if (start == std::string_view::npos) return {};
  start += 2;
  std::size_t end = line.find_first_of("@:", start);
  return line.substr(start, end == std::string_view::npos ? 0 : end - start);
}

// The spaces matter: the flags in angle brackets also contain UP, even on a link that has no
// carrier. A bridge port must be forwarding as well, which shows only in detailed output.
bool forwards(std::string_view line) {
  if (line.find(" state UP ") == std::string_view::npos) return false;
  return line.find("bridge_slave") == std::string_view::npos ||
         line.find("bridge_slave state forwarding") != std::string_view::npos;
}

}  // namespace

std::string tool_commands(const std::vector<Network>& networks, pid_t bridge_holder) {
  std::string commands;
  for (std::size_t n = 0; n < networks.size(); ++n) {
    // The MAC address holds n as two hex digits, so network 10 gets 02:00:00:00:0a:01 and n must
    // stay below 256.
    commands += fmt::format("link add {} address {} type veth peer name {} netns {}\n",
                            tool_link(n), tool_mac(n), tool_port(n), bridge_holder);
    commands += fmt::format("address add {}/{} brd + dev {}\n", networks[n].tool_address,
                            networks[n].prefix_len, tool_link(n));
    commands += fmt::format("link set {} up\n", tool_link(n));
  }
  return commands;
}

// `responders` needs an entry for each network, even an empty one, since it is indexed without a
// check.
std::string bridge_commands(const std::vector<Network>& networks,
                            const std::vector<std::vector<pid_t>>& responders) {
  std::string commands;
  for (std::size_t n = 0; n < networks.size(); ++n) {
    commands += fmt::format("link add br{0} type bridge\nlink set br{0} up\n", n);
    commands += fmt::format("link set {0} master br{1}\nlink set {0} up\n", tool_port(n), n);
    for (std::size_t h = 0; h < responders[n].size(); ++h) {
      // Every far end can be called eth0 because each lands in the namespace of a different
      // process.
      commands += fmt::format("link add {} type veth peer name eth0 netns {}\n",
                              device_port(n, h), responders[n][h]);
      commands += fmt::format("link set {0} master br{1}\nlink set {0} up\n", device_port(n, h), n);
    }
  }
  return commands;
}

std::string device_commands(const Network& network, std::size_t network_index,
                            const std::vector<Device>& host) {
  std::string commands = "link set lo up\nlink set eth0 up\n";
  for (const Device& device : host) {
    commands += fmt::format("address add {}/{} brd + dev eth0\n", device.address,
                            network.prefix_len);
  }
  // Without it, a burst of answers waits for ARP, and the kernel queues only
  // so much per unresolved neighbour (unres_qlen_bytes) and drops the rest.
  commands += fmt::format("neigh replace {} lladdr {} dev eth0 nud permanent\n",
                          network.tool_address, tool_mac(network_index));
  return commands;
}

std::string tool_removal_commands(std::size_t network_count) {
  std::string commands;
  for (std::size_t n = 0; n < network_count; ++n) {
    commands += fmt::format("link delete {}\n", tool_link(n));
  }
  return commands;
}

std::vector<std::string> tool_link_names(std::size_t network_count) {
  std::vector<std::string> names;
  for (std::size_t n = 0; n < network_count; ++n) names.push_back(tool_link(n));
  return names;
}

// Counts hosts from device_hosts, while bridge_commands counts them from `responders`. The two
// must match, or a port goes unchecked or is waited for in vain. One network with two hosts gives
// t0, d0_0 and d0_1.
std::vector<std::string> bridge_port_names(const std::vector<Network>& networks) {
  std::vector<std::string> names;
  for (std::size_t n = 0; n < networks.size(); ++n) {
    names.push_back(tool_port(n));
    for (std::size_t h = 0; h < networks[n].device_hosts.size(); ++h) {
      names.push_back(device_port(n, h));
    }
  }
  return names;
}

std::string link_query_commands(const std::vector<std::string>& names) {
  std::string commands;
  for (const std::string& name : names) commands += fmt::format("link show dev {}\n", name);
  return commands;
}

std::vector<std::string> links_not_forwarding(std::string_view link_listing,
                                              const std::vector<std::string>& names) {
  // Every name counts as waiting until a line proves otherwise, so a link absent from the listing
  // stays in the result.
  std::vector<std::string> waiting = names;
  for (std::size_t start = 0; start < link_listing.size();) {
    std::size_t end = link_listing.find('\n', start);
    if (end == std::string_view::npos) end = link_listing.size();
    std::string_view line = link_listing.substr(start, end - start);
    // Names are compared whole, so lab10 coming up does not clear lab1.
    if (forwards(line)) std::erase(waiting, link_name(line));
    start = end + 1;
  }
  return waiting;
}

}  // namespace pellory::lab
