#pragma once
// The request loop on the main thread and its route table.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "discovery/scan_state.hpp"
#include "http/http_server.hpp"

namespace pellory {

// Longest wait for the next request before the tool ends itself.
inline constexpr std::chrono::seconds IDLE_TIMEOUT{10};

// The scan the page shows and the thread of the latest scan, which a
// rescan replaces.
struct Scans {
  std::shared_ptr<ScanState> state;
  std::thread scan_thread;
};

// Where the idle time starts to count while no request has come yet. It may
// move on while the loop waits (to now, while start-up still waits for the
// opener); the loop asks again whenever the idle time has passed.
using IdleStart = std::function<std::chrono::steady_clock::time_point()>;

// Answers requests one at a time until idle_timeout passes without one
// (tests pass a shorter one).
void serve_requests(HttpServer& server, std::uint16_t port, Scans& scans,
                    std::chrono::milliseconds idle_timeout = IDLE_TIMEOUT,
                    const IdleStart& idle_start = std::chrono::steady_clock::now);

}  // namespace pellory
