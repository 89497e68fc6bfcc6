/*
 * Lets the kernel pick the port and reads it back from the listening socket, then passes that
 * descriptor to HttpServer::start, so a caller gets a running server together with the port to
 * connect to. A failure at any step comes back as text.
 */
#pragma once
// The server in the test's own process, on a free port of 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "common/os_error.hpp"
#include "http/http_server.hpp"

namespace pellory {

struct LoopbackServer {
  std::unique_ptr<HttpServer> server;
  std::uint16_t port;
};

inline std::expected<LoopbackServer, std::string> start_loopback_server(ServerLimits limits) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("socket: " + os_error_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // port 0: any free one
  socklen_t length = sizeof address;
  // getsockname overwrites address, so sin_port holds the port the kernel chose, still in network
  // byte order, when it is returned.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Taken before close, which may change errno.
    std::string error = os_error_text(errno);
    ::close(fd);
    return std::unexpected("listening socket: " + error);
  }
  auto started = HttpServer::start({fd}, limits);
  if (!started) return std::unexpected(started.error());
  return LoopbackServer{std::move(*started), ntohs(address.sin_port)};
}

}  // namespace pellory
