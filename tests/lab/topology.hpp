#pragma once
// The lab's links, bridges, addresses and neighbour entries as `ip -batch`
// commands, one batch per namespace, and the check that they forward.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lab/lab.hpp"

namespace pellory::lab {

// The tool's side: one veth pair per network, its far end moved into the
// bridge namespace, with the tool's address on the near end.
std::string tool_commands(const std::vector<Network>& networks, pid_t bridge_holder);

// One bridge per network, enslaving the tool's far end and one veth per
// device host, whose far end (eth0) is moved into that host's namespace.
// responders[n][h] is the PID of network n's device host h.
std::string bridge_commands(const std::vector<Network>& networks,
                            const std::vector<std::vector<pid_t>>& responders);

// A device host's side: its link up, every address of its devices on it,
// and the tool's MAC address known in advance.
std::string device_commands(const Network& network, std::size_t network_index,
                            const std::vector<Device>& host);

// Removes the tool's links; their far ends go with them.
std::string tool_removal_commands(std::size_t network_count);

// Names of the links the lab configures in each kind of namespace.
std::vector<std::string> tool_link_names(std::size_t network_count);
std::vector<std::string> bridge_port_names(const std::vector<Network>& networks);
inline const std::vector<std::string> DEVICE_LINK_NAMES = {"eth0"};

// The kernel applies a link's carrier change after `ip link set up` has
// returned, from a work queue that takes most changes at most once a
// second; until then the link is not up, and a bridge port on it does not
// forward. Asking for one link by name (not listing them all) makes Linux
// 6.8 and later apply that link's pending change first. These commands ask
// so for each of `names`.
std::string link_query_commands(const std::vector<std::string>& names);

// Which of `names` do not carry traffic yet, judged from the output of
// `ip -o -d` for link_query_commands.
std::vector<std::string> links_not_forwarding(std::string_view link_listing,
                                              const std::vector<std::string>& names);

}  // namespace pellory::lab
