/*
 * Builds a bridged test network out of kernel namespaces and takes it down again. Network
 * descriptions are checked first, then one holder process and one responder per device host start,
 * and only when all report ready are links configured by batches of ip commands. Construction ends
 * with polling until the links carry traffic. An index into the process list also names that
 * process's output source, which is how a query for received lines finds the right responder.
 */
#include "lab/lab.hpp"

#include <net/if.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <thread>

#include "common/ipv4.hpp"
#include "lab/hex.hpp"
#include "lab/namespace_process.hpp"
#include "lab/process_output.hpp"
#include "lab/topology.hpp"

namespace pellory::lab {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bounds the wait for the holder and all responders together, not for each one.
constexpr milliseconds READY_TIMEOUT{5000};
constexpr milliseconds FORWARDING_TIMEOUT{5000};
constexpr milliseconds FORWARDING_POLL_INTERVAL{2};
// The tool links' MAC addresses have one byte for the network's index.
constexpr std::size_t MAX_NETWORKS = 256;

const std::vector<std::string> IP_BATCH = {"-batch", "-"};
// One line per link with its details, the form links_not_forwarding judges.
const std::vector<std::string> IP_BATCH_ONE_LINE_DETAILS = {"-o", "-d", "-batch", "-"};

std::expected<void, std::string> check_network(const Network& network) {
  std::optional<Ipv4Address> tool = parse_dotted_decimal(network.tool_address);
  if (!tool) return std::unexpected(fmt::format("tool address {:?} is not dotted decimal",
                                                network.tool_address));
  if (network.prefix_len < 0 || network.prefix_len > 32)
    return std::unexpected(fmt::format("prefix length {} is not 0 to 32", network.prefix_len));
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask separately. Prefix 24
  // gives 0xFFFFFF00.
  std::uint32_t mask = network.prefix_len == 0 ? 0 : ~0U << (32 - network.prefix_len);
  for (const std::vector<Device>& host : network.device_hosts) {
    for (const Device& device : host) {
      std::optional<Ipv4Address> address = parse_dotted_decimal(device.address);
      if (!address)
        return std::unexpected(fmt::format("device address {:?} is not dotted decimal",
                                           device.address));
      if (((address->to_uint() ^ tool->to_uint()) & mask) != 0)
        return std::unexpected(fmt::format("device address {} is outside {}/{}", device.address,
                                           network.tool_address, network.prefix_len));
      for (const std::string& answer : device.answers) {
        if (answer.size() > MAX_ANSWER_SIZE)
          return std::unexpected(fmt::format("an answer of {} has {} bytes, more than {}",
                                             device.address, answer.size(), MAX_ANSWER_SIZE));
      }
    }
  }
  return {};
}

std::expected<void, std::string> check_networks(const std::vector<Network>& networks) {
  if (networks.size() > MAX_NETWORKS)
    return std::unexpected(fmt::format("{} networks, at most {}", networks.size(), MAX_NETWORKS));
  for (std::size_t n = 0; n < networks.size(); ++n) {
    // Stops at the first bad network and puts its zero-based index before the message.
    std::expected<void, std::string> valid = check_network(networks[n]);
    if (!valid) return std::unexpected(fmt::format("network {}: {}", n, valid.error()));
  }
  return {};
}

std::vector<std::string> responder_args(const std::vector<Device>& host) {
  std::vector<std::string> args = {LAB_DEVICE_PATH};
  for (const Device& device : host) {
    for (const std::string& answer : device.answers) {
      args.push_back(device.address);
      args.push_back(to_hex(answer));
    }
    if (device.flood > 0) {
      args.push_back(device.address);
      args.push_back(fmt::format("#{}", device.flood));
    }
  }
  return args;
}

// In the namespace of process `pid`, or the calling thread's with CALLING_THREAD.
std::expected<void, std::string> configure(pid_t pid, std::string_view commands,
                                           std::string_view where) {
  std::expected<std::string, std::string> done = run_ip_in_namespace_of(pid, IP_BATCH, commands);
  if (!done) return std::unexpected(fmt::format("{}: {}", where, done.error()));
  return {};
}

// Links of one namespace that do not forward yet. The list shrinks with each poll, and the entry
// is dropped once it is empty.
struct LinkCheck {
  pid_t pid;  // a process in the namespace, or CALLING_THREAD
  std::vector<std::string> waiting;
};

std::expected<void, std::string> wait_until_forwarding(std::vector<LinkCheck> checks) {
  const Clock::time_point deadline = Clock::now() + FORWARDING_TIMEOUT;
  for (;;) {
    // The loop header has no increment because erase already returns the next entry.
    for (auto check = checks.begin(); check != checks.end();) {
      std::expected<std::string, std::string> links = run_ip_in_namespace_of(
          check->pid, IP_BATCH_ONE_LINE_DETAILS, link_query_commands(check->waiting));
      // A failing ip command ends the wait at once; only links that are still down are polled
      // again.
      if (!links) return std::unexpected(links.error());
      check->waiting = links_not_forwarding(*links, check->waiting);
      check = check->waiting.empty() ? checks.erase(check) : check + 1;
    }
    if (checks.empty()) return {};
    // Tested after a full pass, so every link is asked at least once. Entries left here have a
    // non-empty waiting list, which makes both front() calls below valid.
    if (Clock::now() > deadline) {
      return std::unexpected(fmt::format("link {} not forwarding after {} ms",
                                         checks.front().waiting.front(),
                                         FORWARDING_TIMEOUT.count()));
    }
    std::this_thread::sleep_for(FORWARDING_POLL_INTERVAL);
  }
}

}  // namespace

Device pellory_device(std::string address, std::string_view name) {
  return Device{std::move(address), {fmt::format("Pellory;FOUND;{}", name)}};
}

Lab::Lab() = default;

std::expected<std::unique_ptr<Lab>, std::string> Lab::create(
    const std::vector<Network>& networks) {
  std::expected<void, std::string> valid = check_networks(networks);
  if (!valid) return std::unexpected(valid.error());
  // From here on an early return destroys the lab, and its destructor kills whatever has been
  // started.
  std::unique_ptr<Lab> lab(new Lab());
  std::expected<int, std::string> tool_namespace = open_network_namespace(CALLING_THREAD);
  if (!tool_namespace) return std::unexpected(tool_namespace.error());
  // Kept open so that the destructor can remove the links from this namespace whichever one its
  // thread is in by then.
  lab->tool_namespace_fd_ = UniqueFd{*tool_namespace};

  // Links are moved into a namespace by the PID of a process in it, so
  // every process comes first, and only then the links.
  std::expected<void, std::string> step = lab->start_processes(networks);
  // Responders can be ready before any link exists because they bind to the wildcard address.
  if (step) step = lab->output_->wait_ready(READY_TIMEOUT);
  if (step) step = lab->build_links(networks);
  if (!step) return std::unexpected(step.error());
  return lab;
}

std::expected<void, std::string> Lab::start_processes(const std::vector<Network>& networks) {
  output_ = std::make_unique<ProcessOutput>();
  std::expected<NamespaceProcess, std::string> holder =
      start_in_new_namespace({LAB_DEVICE_PATH, "--hold"});
  if (!holder) return std::unexpected(fmt::format("bridge namespace: {}", holder.error()));
  pids_.push_back(holder->pid);
  output_->add(holder->output_fd, "the bridge namespace's holder");

  for (std::size_t n = 0; n < networks.size(); ++n) {
    // Added even for a network without hosts, so that responder_ has one row per network; the
    // destructor takes the network count from it.
    responder_.emplace_back();
    for (std::size_t h = 0; h < networks[n].device_hosts.size(); ++h) {
      std::expected<NamespaceProcess, std::string> responder =
          start_in_new_namespace(responder_args(networks[n].device_hosts[h]));
      if (!responder)
        return std::unexpected(fmt::format("network {} host {}: {}", n, h, responder.error()));
      // The index is read before the push. Two networks with 2 and 1 hosts give {{1, 2}, {3}}, as
      // the holder has index 0.
      responder_[n].push_back(pids_.size());
      pids_.push_back(responder->pid);
      output_->add(responder->output_fd, fmt::format("the responder of network {} host {}", n, h));
    }
  }
  return output_->start();
}

std::expected<void, std::string> Lab::build_links(const std::vector<Network>& networks) {
  const pid_t bridge = pids_.front();
  std::vector<std::vector<pid_t>> responders;
  for (const std::vector<std::size_t>& hosts : responder_) {
    responders.emplace_back();
    for (std::size_t index : hosts) responders.back().push_back(pids_[index]);
  }

  // The destructor deletes the tool's links, so they must be this lab's own.
  for (const std::string& name : tool_link_names(networks.size())) {
    if (if_nametoindex(name.c_str()) != 0)
      return std::unexpected(fmt::format("tool namespace: {} exists already", name));
  }
  // Set before the first command, so a batch that fails halfway is still cleaned up.
  owns_tool_links_ = true;
  std::expected<void, std::string> step =
      configure(CALLING_THREAD, tool_commands(networks, bridge), "tool namespace");
  // Needs the far ends that the tool batch moved into the bridge namespace, and itself moves each
  // eth0 to its host, so the device batches come after it.
  if (step) step = configure(bridge, bridge_commands(networks, responders), "bridge namespace");
  std::vector<LinkCheck> checks;
  // A failure ends both loops through step, which keeps the first error.
  for (std::size_t n = 0; n < networks.size() && step; ++n) {
    for (std::size_t h = 0; h < responders[n].size() && step; ++h) {
      const std::vector<Device>& host = networks[n].device_hosts[h];
      step = configure(responders[n][h], device_commands(networks[n], n, host),
                       fmt::format("network {} host {}", n, h));
      checks.push_back({responders[n][h], DEVICE_LINK_NAMES});
    }
  }
  if (!step) return step;

  checks.push_back({CALLING_THREAD, tool_link_names(networks.size())});
  checks.push_back({bridge, bridge_port_names(networks)});
  return wait_until_forwarding(std::move(checks));
}

Lab::~Lab() {
  // Deleting a veth deletes its peer at once, so the tool's namespace is as
  // before when this returns; the kernel cleans dead namespaces up later.
  if (owns_tool_links_) {
    // With -force, ip carries on past links that were never created. A destructor has no way to
    // return the error.
    [[maybe_unused]] auto ignored = run_ip_in(tool_namespace_fd_.get(), {"-force", "-batch", "-"},
                                              tool_removal_commands(responder_.size()));
  }
  for (pid_t pid : pids_) kill_and_reap(pid);
  // Comes after the kills, so the reader outlives the processes that write to it.
  output_.reset();
}

std::vector<std::string> Lab::received(std::size_t network, std::size_t host) const {
  if (network >= responder_.size() || host >= responder_[network].size()) {
    std::fprintf(stderr, "Lab::received(%zu, %zu): no such device host\n", network, host);
    std::abort();
  }
  // The stored value indexes the output sources here and pids_ in device_host_process, so both
  // lists must be filled in the same order.
  return output_->lines(responder_[network][host]);
}

pid_t Lab::device_host_process(std::size_t network, std::size_t host) const {
  if (network >= responder_.size() || host >= responder_[network].size()) {
    std::fprintf(stderr, "Lab::device_host_process(%zu, %zu): no such device host\n", network,
                 host);
    std::abort();
  }
  return pids_[responder_[network][host]];
}

std::vector<pid_t> Lab::process_ids() const { return pids_; }

}  // namespace pellory::lab
