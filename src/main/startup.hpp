#pragma once
// Start-up steps before the request loop: standard descriptors, the port search.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"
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

// Why no port could be listened on.
struct PortSearchFailure {
  enum class Kind {
    NoFreePort,  // every port of the range was taken on 127.0.0.1 or ::1
    System,      // the process could not make a socket (out of descriptors, say)
  };
  Kind kind;
  std::string text;  // the system's error, for System
};

// Listening sockets of one port on every address "localhost" may mean:
// 127.0.0.1, and ::1 where the machine has it.
struct ListeningPort {
  std::vector<UniqueFd> sockets;
  std::uint16_t port;
};

// The first port of range free on both loopback addresses, listened on.
// Another user who holds the port on either address would otherwise
// receive what the browser sends to "localhost".
std::expected<ListeningPort, PortSearchFailure> listen_on_free_port(PortRange range);

struct RunningServer {
  std::unique_ptr<HttpServer> server;
  std::uint16_t port;
};

// Starts the server on the first free port of PORT_RANGE. A server thread
// that cannot be created ends the program.
std::expected<RunningServer, PortSearchFailure> start_server();

}  // namespace pellory
