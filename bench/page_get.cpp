// GET "/" with 1,000 hosts, end to end: the program scans a lab of 1,000
// simulated devices (four device namespaces of 250 addresses each); once the
// finished page lists them all, REQUESTS requests for it are timed one after
// another on one keep-alive connection to 127.0.0.1.
//
// Usage: page_get [REQUESTS]   (as root; scripts/bench-page runs it)
// Everything runs in network namespaces of its own: the program's is made
// here with unshare, the lab's belong to processes that die with this one.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lab_program.hpp"

namespace {

using namespace pellory::bench;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reads the program's output until it has logged its port and the
// found-hosts line of each of its ten attempts: the port then, else 0 (the
// output ended or the time-out passed first).
int read_port_after_scan(int fd, std::chrono::seconds timeout) {
  constexpr std::string_view port_prefix = "[INFO] Starting server on port ";
  int port = 0;
  int found_lines = 0;
  std::string buffer;
  auto deadline = Clock::now() + timeout;
  while ((port == 0 || found_lines < 10) && Clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 200) <= 0) continue;
    char chunk[65536];
    ssize_t length = read(fd, chunk, sizeof chunk);
    if (length <= 0) return 0;
    buffer.append(chunk, static_cast<std::size_t>(length));
    for (std::size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
      std::string_view line(buffer.data(), end);
      if (line.starts_with(port_prefix)) port = std::atoi(line.data() + port_prefix.size());
      if (line.starts_with("[INFO] Found hosts: ")) ++found_lines;
    }
  }
  return found_lines < 10 ? 0 : port;
}

// A TCP connection to the program; reads and writes on it give up after 5 s.
int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{.sin_family = AF_INET,
                      .sin_port = htons(static_cast<std::uint16_t>(port)),
                      .sin_addr = {htonl(INADDR_LOOPBACK)},
                      .sin_zero = {}};
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  close(fd);
  return -1;
}

// One GET "/" on the connection: the body of a 200 answer, read whole by
// its Content-Length.
std::expected<std::string, std::string> get_page(int fd, int port) {
  std::string request = fmt::format("GET / HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", port);
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return std::unexpected("the request was not sent whole");
  constexpr std::string_view length_field = "\r\ncontent-length:";
  std::string answer;
  std::size_t body_start = 0;
  std::size_t total = std::string::npos;
  while (answer.size() < total) {
    char chunk[65536];
    ssize_t length = recv(fd, chunk, sizeof chunk, 0);
    if (length <= 0) return std::unexpected("the connection ended or timed out within an answer");
    answer.append(chunk, static_cast<std::size_t>(length));
    std::size_t head_end = answer.find("\r\n\r\n");
    if (total != std::string::npos || head_end == std::string::npos) continue;
    std::string head = answer.substr(0, head_end);
    std::ranges::transform(head, head.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t field = head.find(length_field);
    if (!head.starts_with("http/1.1 200 ") || field == std::string::npos)
      return std::unexpected("not a 200 answer with a Content-Length: " + answer.substr(0, head_end));
    body_start = head_end + 4;
    total = body_start + std::strtoul(head.c_str() + field + length_field.size(), nullptr, 10);
  }
  return answer.substr(body_start);
}

// Asks for the page every 100 ms until it is the finished one, which alone
// carries the "Scan again" form.
std::expected<std::string, std::string> finished_page(int fd, int port) {
  auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    auto page = get_page(fd, port);
    if (!page || page->find(R"(action="/scan")") != std::string::npos) return page;
    std::this_thread::sleep_for(100ms);
  }
  return std::unexpected("the page did not finish within 30 s");
}

int count_entries(const std::string& page) {
  constexpr std::string_view entry = R"(class="list-group-item")";
  int count = 0;
  for (std::size_t at = 0; (at = page.find(entry, at)) != std::string::npos; at += entry.size()) ++count;
  return count;
}

// Times the requests on one connection and prints the figures.
int measure(int port, int requests) {
  int fd = connect_to(port);
  if (fd < 0) {
    std::perror("connect to 127.0.0.1");
    return 1;
  }
  auto page = finished_page(fd, port);
  if (page && count_entries(*page) != DEVICES)
    page = std::unexpected(fmt::format("the finished page lists {} hosts", count_entries(*page)));
  std::vector<double> milliseconds;
  for (int i = 0; page && i < requests; ++i) {
    auto started = Clock::now();
    page = get_page(fd, port);
    milliseconds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  close(fd);
  if (!page) {
    std::fprintf(stderr, "GET /: %s\n", page.error().c_str());
    return 1;
  }
  std::ranges::sort(milliseconds);
  auto at = [&](double share) { return milliseconds[static_cast<std::size_t>(share * (requests - 1))]; };
  fmt::print("page_get hosts={} requests={} body_bytes={} median_ms={:.3f} p90_ms={:.3f} "
             "min_ms={:.3f} max_ms={:.3f}\n",
             DEVICES, requests, page->size(), at(0.5), at(0.9), milliseconds.front(), milliseconds.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 200;
  if (requests < 1 || requests > 100'000) {
    std::fprintf(stderr, "Usage: page_get [REQUESTS]   (1 to 100000, default 200; as root)\n");
    return 2;
  }
  auto lab = enter_thousand_device_lab();
  if (!lab) {
    std::fprintf(stderr, "%s\n", lab.error().c_str());
    return 1;
  }
  std::optional<Running> program = start_program();
  if (!program) return 1;
  int port = read_port_after_scan(program->output, 60s);
  // The program logs a line per request; a full pipe would stop it.
  std::thread drain([fd = program->output] {
    char chunk[65536];
    while (read(fd, chunk, sizeof chunk) > 0) {
    }
  });
  if (port == 0) std::fprintf(stderr, "no port and ten found-hosts lines logged within 60 s\n");
  int status = port == 0 ? 1 : measure(port, requests);
  kill(program->pid, SIGKILL);
  waitpid(program->pid, nullptr, 0);
  drain.join();
  close(program->output);
  return status;
}
