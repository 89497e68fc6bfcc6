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
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fmt/format.h>
#include <string>
#include <thread>
#include <vector>

#include "lab_program.hpp"

namespace {

using namespace pellory::bench;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Asks for the page every 100 ms until it is the finished one, which alone
// carries the "Scan again" form.
std::expected<std::string, std::string> finished_page(int fd, int port) {
  auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    auto page = get(fd, port, "/");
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
    page = get(fd, port, "/");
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
  return measure_after_scan([&](pid_t, int port) { return measure(port, requests); });
}
