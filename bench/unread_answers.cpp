// How long a client waits for its heartbeat while another client holds
// answers it does not read. The holder pipelines seven GET
// /css/bootstrap.min.css and one GET / on one connection and reads
// nothing; its receive buffer is kept at 4 KiB, so the answers back up in
// the server instead of in this side's socket. Then a second client, on a
// keep-alive connection of its own, asks for /heartbeat SAMPLES times, one
// every PAUSE after the last answer, and each answer's time is taken. A
// heartbeat not answered within ANSWER_DEADLINE ends the sampling.
//
// Usage: unread_answers PORT [SAMPLES [STYLESHEETS]]
// Prints one line of key=value pairs, for scripts/bench-http to format:
//   heartbeat_ms median=0.21 max=0.40 samples=10 unanswered=0
// Run it against a server on 127.0.0.1 inside a network namespace of its
// own; scripts/bench-http does that.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "reset_socket.hpp"

namespace pellory {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int DEFAULT_SAMPLES = 10;
constexpr int MAX_SAMPLES = 1000;
constexpr int DEFAULT_STYLESHEETS = 7;
constexpr int MAX_STYLESHEETS = 100;
constexpr int HOLDER_RECEIVE_BUFFER = 4096;
// Time for the server to read the holder's requests and come to its GET /.
constexpr auto HOLDER_HEAD_START = std::chrono::milliseconds(200);
constexpr auto PAUSE = std::chrono::milliseconds(100);
constexpr auto ANSWER_DEADLINE = std::chrono::seconds(15);

std::expected<void, std::string> connect_to(const Socket& socket, std::uint16_t port) {
  if (socket.fd < 0) return std::unexpected(errno_text("socket"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(errno_text("connect"));
  return {};
}

std::expected<void, std::string> send_all(const Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(socket.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) return std::unexpected(errno_text("send"));
    bytes.remove_prefix(size_t(sent));
  }
  return {};
}

std::string get(std::string_view path, std::uint16_t port) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", path, port);
}

// Asks for /heartbeat and reads the answer's head (the answer has no body);
// the time it took, or nothing when no answer came within the deadline.
std::expected<std::optional<double>, std::string> heartbeat(const Socket& socket,
                                                            std::uint16_t port) {
  const auto asked = Clock::now();
  if (auto sent = send_all(socket, get("/heartbeat", port)); !sent)
    return std::unexpected(sent.error());
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(asked + ANSWER_DEADLINE - Clock::now());
    pollfd readable{socket.fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, int(left.count())) == 0) return std::nullopt;
    char buffer[1024];
    ssize_t length = ::recv(socket.fd, buffer, sizeof buffer, 0);
    if (length == 0) return std::unexpected("the server closed the heartbeat's connection");
    if (length < 0) return std::unexpected(errno_text("recv"));
    head.append(buffer, size_t(length));
  }
  if (!head.starts_with("HTTP/1.1 200 "))
    return std::unexpected("the heartbeat was answered " + head.substr(0, head.find('\r')));
  return std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
}

std::expected<void, std::string> run(std::uint16_t port, int samples, int stylesheets) {
  Socket holder;
  // Set before connecting, so the window the server sees stays small.
  int size = HOLDER_RECEIVE_BUFFER;
  ::setsockopt(holder.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (auto connected = connect_to(holder, port); !connected) return connected;
  std::string pipeline;
  for (int i = 0; i < stylesheets; ++i) pipeline += get("/css/bootstrap.min.css", port);
  pipeline += get("/", port);
  if (auto sent = send_all(holder, pipeline); !sent) return sent;
  std::this_thread::sleep_for(HOLDER_HEAD_START);

  Socket client;
  if (auto connected = connect_to(client, port); !connected) return connected;
  std::vector<double> times;
  int unanswered = 0;
  for (int i = 0; i < samples && unanswered == 0; ++i) {
    auto time = heartbeat(client, port);
    if (!time) return std::unexpected(time.error());
    if (*time)
      times.push_back(**time);
    else
      ++unanswered;
    std::this_thread::sleep_for(PAUSE);
  }
  if (times.empty()) {
    fmt::print("heartbeat_ms median=none max=none samples=0 unanswered={}\n", unanswered);
    return {};
  }
  std::vector<double> sorted = times;
  std::ranges::sort(sorted);
  const size_t middle = sorted.size() / 2;
  const double median =
      sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  fmt::print("heartbeat_ms median={:.2f} max={:.2f} samples={} unanswered={}\n", median,
             sorted.back(), times.size(), unanswered);
  return {};
}

template <typename T>
std::expected<T, std::string> parse(std::string_view text, T low, T high, std::string_view name) {
  T value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high)
    return std::unexpected(fmt::format("{} must be a number from {} to {}", name, low, high));
  return value;
}

}  // namespace

}  // namespace pellory

int main(int argc, char** argv) {
  using namespace pellory;
  if (argc < 2 || argc > 4) {
    fmt::print(stderr, "Usage: unread_answers PORT [SAMPLES (default {}) [STYLESHEETS (default {})]]\n",
               DEFAULT_SAMPLES, DEFAULT_STYLESHEETS);
    return 2;
  }
  auto port = parse<std::uint16_t>(argv[1], 1, 65535, "PORT");
  auto samples = argc >= 3 ? parse<int>(argv[2], 1, MAX_SAMPLES, "SAMPLES") : DEFAULT_SAMPLES;
  auto stylesheets =
      argc == 4 ? parse<int>(argv[3], 0, MAX_STYLESHEETS, "STYLESHEETS") : DEFAULT_STYLESHEETS;
  for (const auto* parsed : {&samples, &stylesheets}) {
    if (!*parsed) {
      fmt::print(stderr, "unread_answers: {}\n", parsed->error());
      return 2;
    }
  }
  if (!port) {
    fmt::print(stderr, "unread_answers: {}\n", port.error());
    return 2;
  }
  if (auto done = run(*port, *samples, *stylesheets); !done) {
    fmt::print(stderr, "unread_answers: {}\n", done.error());
    return 1;
  }
  return 0;
}
