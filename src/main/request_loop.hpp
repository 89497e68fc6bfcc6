#pragma once
// The request loop on the main thread and its route table.

#include <chrono>
#include <cstdint>

#include "main/http_server.hpp"

namespace pellory {

// Longest wait for the next request before the tool ends itself.
inline constexpr std::chrono::seconds IDLE_TIMEOUT{10};

// Answers requests one at a time until IDLE_TIMEOUT passes without one.
void serve_requests(HttpServer& server, std::uint16_t port);

}  // namespace pellory
