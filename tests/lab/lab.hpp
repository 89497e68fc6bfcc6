#pragma once
// A network lab for discovery tests: simulated devices on bridged networks,
// each in a network namespace of its own, around the caller's namespace.
//
// Every namespace of the lab is anonymous and held only by processes the lab
// started, which die with the thread that created the lab (PR_SET_PDEATHSIG).
// So a test that fails, times out or is killed leaves nothing behind. Create
// the lab from the test's main thread: a lab created on a thread that ends
// before the lab loses its devices with it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.hpp"

namespace pellory::lab {

constexpr std::uint16_t DEVICE_PORT = 5848;
constexpr std::string_view QUERY = "Pellory;DISCOVER";
constexpr std::size_t MAX_ANSWER_SIZE = 1400;

// One simulated device: for every datagram that is exactly the 16-byte query
// and arrives on UDP port 5848, it sends each payload of `answers`, in order,
// from `address` to the query's source address and port.
struct Device {
  std::string address;               // dotted decimal, inside its network's subnet
  std::vector<std::string> answers;  // raw payload bytes (any bytes, up to 1,400)
  // Then this many more, a flood of names new with every query:
  // "Pellory;FOUND;flood-" + query number + "-" + answer number, from 1.
  std::size_t flood = 0;
};

// A well-behaved device: one answer "Pellory;FOUND;" + name.
Device pellory_device(std::string address, std::string_view name);

// One lab network: a bridge, the tool's link onto it, and device namespaces on it.
struct Network {
  std::string tool_address;  // the tool's own address on this network, e.g. "198.18.1.1"
  int prefix_len = 24;
  // Each inner list shares one device namespace: one responder process, one
  // link onto the bridge, all of its devices' addresses on that link.
  std::vector<std::vector<Device>> device_hosts;
};

class ProcessOutput;

class Lab {
 public:
  // Builds the lab around the calling thread's current network namespace,
  // which becomes the tool's namespace (the caller has entered a fresh one
  // with unshare(CLONE_NEWNET) on its main thread before). The tool's links
  // are named lab0, lab1, ... in the order of `networks`, each up with
  // tool_address/prefix_len and its broadcast address. Returns once every
  // responder is listening and every link of the lab forwards.
  static std::expected<std::unique_ptr<Lab>, std::string> create(
      const std::vector<Network>& networks);

  // Removes the tool's links from the namespace the lab was created in, then
  // kills every process the lab started (SIGKILL, by PID) and reaps it; the
  // lab's other namespaces vanish with them.
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Lines the responders reported so far for network n, device host h, one
  // per datagram received on port 5848:
  // "<source ip>:<source port> <payload as lower-case hex>". A responder
  // reports a query before it answers, so once an answer has arrived, the
  // query is here. An index outside the lab is a programming error and aborts.
  std::vector<std::string> received(std::size_t network, std::size_t host) const;

  // The responder of network n, device host h: a process in that host's
  // namespace, for things a test runs there. Aborts like received().
  pid_t device_host_process(std::size_t network, std::size_t host) const;

  // Every process the lab started: the bridge namespace's holder, then the
  // responders.
  std::vector<pid_t> process_ids() const;

 private:
  Lab();
  std::expected<void, std::string> start_processes(const std::vector<Network>& networks);
  std::expected<void, std::string> build_links(const std::vector<Network>& networks);

  UniqueFd tool_namespace_fd_;
  bool owns_tool_links_ = false;
  // The holder first, then the responders; output_ reads them in this order.
  std::vector<pid_t> pids_;
  // responder_[n][h]: index into pids_ of network n's device host h.
  std::vector<std::vector<std::size_t>> responder_;
  std::unique_ptr<ProcessOutput> output_;
};

// Runs the program args[0] (found along PATH) with these arguments and
// standard input in the caller's (the tool's) namespace. Returns its
// standard output; the error carries the command and its error output.
std::expected<std::string, std::string> run_program(const std::vector<std::string>& args,
                                                    std::string_view input = {});

// Runs `ip` with these arguments in the caller's namespace, as run_program.
std::expected<void, std::string> run_ip(std::vector<std::string> args);

}  // namespace pellory::lab
