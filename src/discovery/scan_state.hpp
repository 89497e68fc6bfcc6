#pragma once
// What the scanner threads and the request loop share: whether a scan runs,
// the hosts found and the errors met, under one lock.

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/host.hpp"

namespace pellory {

struct ScanState {
  std::mutex mutex;
  bool scanning = true;
  std::vector<Host> hosts;          // sorted, no duplicates
  std::vector<std::string> errors;  // sorted, no duplicates
};

// Proof that the caller holds the state's lock.
using ScanLock = std::unique_lock<std::mutex>;

// Under the lock: moves found and new_errors into the state, keeps both
// lists sorted and free of duplicates, and logs the hosts.
void merge_attempt(ScanState& state, std::vector<Host>& found,
                   std::vector<std::string>& new_errors);

// A new thread that runs one scan with its own share of the state; the
// error text when the system cannot create it.
std::expected<std::thread, std::string> start_scan_thread(std::shared_ptr<ScanState> state);

// With the lock held: when no scan runs, empties the state, starts a new
// scan and puts its thread into scan_thread (the finished previous one is
// let go). A running scan is left alone.
std::expected<void, std::string> request_rescan(const std::shared_ptr<ScanState>& state,
                                                const ScanLock& held, std::thread& scan_thread);

}  // namespace pellory
