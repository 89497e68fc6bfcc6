#pragma once
// The TCP socket of the benchmarks' clients, and the text of a failed call.

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace pellory {

// Closes with a reset, so no TIME_WAIT stays behind on either side and the
// server sees the client go at once.
struct Socket {
  int fd = -1;
  Socket() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd < 0) return;
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
};

// "what: " and errno's text, read at once, before another call changes it.
inline std::string errno_text(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

}  // namespace pellory
