/*
 * Runs one whole scan on its own thread: opens a probe per usable network, goes through them in
 * every attempt, and merges what was gathered into the shared state after each attempt. Between
 * merges, hosts and errors collect in a Gathered that this thread alone uses, so the state's lock
 * is not held while waiting on the network.
 */
#include "discovery/scanner.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "discovery/host_limits.hpp"
#include "discovery/probe.hpp"

namespace pellory {

namespace {

// Gathered between two merges, without the state's lock; limits for the
// whole scan.
struct Gathered {
  std::vector<Host> found;
  std::vector<std::string> new_errors;
  // Not reset by a merge, unlike the two lists, which merge_attempt empties; the caps therefore
  // count across all attempts.
  HostLimits limits;

  void add_error(std::string text) {
    log_error(text);
    new_errors.push_back(std::move(text));
  }

  bool keep(const Host& host) {
    HostLimits::Decision decision = limits.admit(host);
    if (decision.report) add_error(std::move(*decision.report));
    return decision.keep;
  }
};

std::vector<NetworkProbe> open_probes(const std::vector<LocalNetwork>& networks,
                                      Gathered& gathered) {
  std::vector<NetworkProbe> probes;
  for (const LocalNetwork& network : networks) {
    auto probe = open_probe(network);
    if (probe) {
      probes.push_back(std::move(*probe));
    } else {
      // A network whose probe cannot be opened is left out of the whole scan, while one whose send
      // fails is tried again in the next attempt.
      gathered.add_error(fmt::format("While starting scan on network {}: {}", to_string(network),
                                     to_string(probe.error())));
    }
  }
  return probes;
}

// Networks take their turns, each listening for about half a second, so two networks and ten
// attempts take about ten seconds. With no probes the attempts pass at once.
void run_attempt(std::vector<NetworkProbe>& probes, Gathered& gathered) {
  for (NetworkProbe& probe : probes) {
    const auto keep = [&gathered](const Host& host) { return gathered.keep(host); };
    if (auto sent = probe_network(probe, gathered.found, keep); !sent) {
      gathered.add_error(fmt::format("While scanning network {}: {}", to_string(probe.network),
                                     to_string(sent.error())));
    }
  }
}

}  // namespace

void scan_networks(std::shared_ptr<ScanState> state) {
  Gathered gathered;
  std::vector<NetworkProbe> probes = open_probes(local_networks(), gathered);
  for (int attempt = 1; attempt <= SCAN_ATTEMPTS; ++attempt) {
    log_info(fmt::format("Scan attempt {}/{}", attempt, SCAN_ATTEMPTS));
    run_attempt(probes, gathered);
    merge_attempt(*state, gathered.found, gathered.new_errors);
  }
  {
    std::lock_guard lock{state->mutex};
    state->scanning = false;
  }
  // The sockets close here, after the state no longer waits for them.
  probes.clear();
  state.reset();
}

}  // namespace pellory
