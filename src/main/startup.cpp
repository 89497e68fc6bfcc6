#include "main/startup.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace pellory {

namespace {

constexpr int LISTEN_BACKLOG = 128;

// A listening socket on 127.0.0.1:port whose local address reads back, or -1.
int listen_on(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Before bind, so connections of a previous run lingering in TIME_WAIT do
  // not keep the port.
  int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, LISTEN_BACKLOG) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void open_missing_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // open takes the lowest free number, which is this one.
    ::open("/dev/null", O_RDWR);
  }
}

void stop_program(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  // Other threads still run: _Exit ends them without running destructors
  // under their feet. The log is unbuffered, so nothing is lost.
  std::_Exit(EXIT_FAILURE);
}

std::optional<RunningServer> start_server() {
  for (unsigned port = PORT_RANGE.first; port <= PORT_RANGE.last; ++port) {
    int fd = listen_on(static_cast<std::uint16_t>(port));
    if (fd < 0) continue;
    auto server = HttpServer::start(fd);
    if (!server) stop_program(server.error());
    return RunningServer{std::move(*server), static_cast<std::uint16_t>(port)};
  }
  return std::nullopt;
}

}  // namespace pellory
