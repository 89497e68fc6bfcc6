#pragma once
// Start-up steps before the request loop: standard descriptors, the port search.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/http_server.hpp"

namespace pellory {

struct PortRange {
  std::uint16_t first;
  std::uint16_t last;
};

inline constexpr PortRange PORT_RANGE{8000, 9000};

// Opens standard input, output and error on /dev/null where they are closed,
// so that no socket takes their numbers and log lines never go into one.
void open_missing_standard_descriptors();

// Writes message to standard error and ends the process at once with a
// failure status, for resources the tool cannot run without.
[[noreturn]] void stop_program(const std::string& message);

struct RunningServer {
  std::unique_ptr<HttpServer> server;
  std::uint16_t port;
};

// Starts the server on the first port of PORT_RANGE that 127.0.0.1 can bind;
// nothing when none can. A server thread that cannot be created ends the
// program.
std::optional<RunningServer> start_server();

}  // namespace pellory
