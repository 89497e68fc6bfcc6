#include "main/startup.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/os_error.hpp"

namespace pellory {

namespace {

constexpr int LISTEN_BACKLOG = 128;

// Why one listening socket could not be made.
struct ListenFailure {
  int number;          // errno
  bool for_the_port;   // bind, listen or getsockname: the port or address, not the process
};

sockaddr_storage loopback_address(int family, std::uint16_t port) {
  sockaddr_storage storage{};
  if (family == AF_INET) {
    auto& address = reinterpret_cast<sockaddr_in&>(storage);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    auto& address = reinterpret_cast<sockaddr_in6&>(storage);
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
  }
  return storage;
}

// A listening socket on the loopback address of family and port whose
// local address reads back.
std::expected<UniqueFd, ListenFailure> listen_on(int family, std::uint16_t port) {
  UniqueFd fd{::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (fd.get() < 0) return std::unexpected(ListenFailure{errno, false});
  // Before bind, so connections of a previous run lingering in TIME_WAIT do
  // not keep the port. ::1 alone, never IPv4 through it.
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (family == AF_INET6 &&
       ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0))
    return std::unexpected(ListenFailure{errno, false});
  sockaddr_storage address = loopback_address(family, port);
  socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd.get(), LISTEN_BACKLOG) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::unexpected(ListenFailure{errno, true});
  return fd;
}

// A kernel without IPv6, or a loopback interface without ::1: there is no
// ::1 that "localhost" could reach, and none that anyone could hold.
bool no_ipv6_loopback(const ListenFailure& failure) {
  return failure.number == EAFNOSUPPORT || failure.number == EADDRNOTAVAIL;
}

PortSearchFailure system_failure(const ListenFailure& failure) {
  return {PortSearchFailure::Kind::System, os_error_text(failure.number)};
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

std::expected<ListeningPort, PortSearchFailure> listen_on_free_port(PortRange range) {
  for (unsigned port = range.first; port <= range.last; ++port) {
    auto ipv4 = listen_on(AF_INET, static_cast<std::uint16_t>(port));
    if (!ipv4) {
      if (!ipv4.error().for_the_port) return std::unexpected(system_failure(ipv4.error()));
      continue;
    }
    std::vector<UniqueFd> sockets;
    sockets.push_back(std::move(*ipv4));
    auto ipv6 = listen_on(AF_INET6, static_cast<std::uint16_t>(port));
    if (ipv6) {
      sockets.push_back(std::move(*ipv6));
    } else if (!no_ipv6_loopback(ipv6.error())) {
      if (!ipv6.error().for_the_port) return std::unexpected(system_failure(ipv6.error()));
      continue;  // held on ::1: the IPv4 socket closes with sockets
    }
    return ListeningPort{std::move(sockets), static_cast<std::uint16_t>(port)};
  }
  return std::unexpected(PortSearchFailure{PortSearchFailure::Kind::NoFreePort, {}});
}

std::expected<RunningServer, PortSearchFailure> start_server() {
  auto listening = listen_on_free_port(PORT_RANGE);
  if (!listening) return std::unexpected(std::move(listening.error()));
  std::vector<int> sockets;
  for (UniqueFd& socket : listening->sockets) sockets.push_back(socket.release());
  auto server = HttpServer::start(std::move(sockets));
  if (!server) stop_program(server.error());
  return RunningServer{std::move(*server), listening->port};
}

}  // namespace pellory
