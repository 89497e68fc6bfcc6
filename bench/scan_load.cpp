// 1,000 simulated devices on one lab network, all answering each query at
// once: how many of them the program lists after its first attempt, and
// after its last. Four device namespaces hold 250 addresses each.
//
// Usage: scan_load [RUNS]   (as root; scripts/bench-scan runs it)
// Everything runs in network namespaces of its own: the program's is made
// here with unshare, the lab's belong to processes that die with this one.

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <vector>

#include "lab_program.hpp"

namespace {

using namespace pellory::bench;

using Clock = std::chrono::steady_clock;

// The found-hosts lines of one run, until the last one or the time-out.
std::vector<std::string> found_lines(int fd, std::chrono::seconds timeout) {
  std::vector<std::string> lines;
  std::string buffer;
  auto deadline = Clock::now() + timeout;
  while (lines.size() < 10 && Clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 200) <= 0) continue;
    char chunk[65536];
    ssize_t length = read(fd, chunk, sizeof chunk);
    if (length <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(length));
    for (std::size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
      std::string line = buffer.substr(0, end);
      if (line.starts_with("[INFO] Found hosts: ")) lines.push_back(std::move(line));
    }
  }
  return lines;
}

// The namespace's count of datagrams dropped because a socket's receive
// buffer was full.
long receive_buffer_errors() {
  std::FILE* file = std::fopen("/proc/self/net/snmp", "r");
  if (file == nullptr) return -1;
  char line[1024];
  std::vector<std::string> udp;
  while (std::fgets(line, sizeof line, file) != nullptr)
    if (std::string_view(line).starts_with("Udp: ")) udp.emplace_back(line);
  std::fclose(file);
  if (udp.size() < 2) return -1;
  auto fields = [](const std::string& text) {
    std::vector<std::string> words;
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find_first_of(" \n", at);
      if (end == std::string::npos) end = text.size();
      if (end > at) words.push_back(text.substr(at, end - at));
    }
    return words;
  };
  std::vector<std::string> names = fields(udp[0]);
  std::vector<std::string> values = fields(udp[1]);
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
    if (names[i] == "RcvbufErrors") return std::atol(values[i].c_str());
  return -1;
}

int count_hosts(const std::string& line) {
  int count = 0;
  for (std::size_t at = 0; (at = line.find("Host { ", at)) != std::string::npos; at += 7) ++count;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  auto lab = enter_thousand_device_lab();
  if (!lab) {
    std::fprintf(stderr, "%s\n", lab.error().c_str());
    return 1;
  }
  int worst_first = DEVICES;
  for (int run = 1; run <= runs; ++run) {
    long dropped_before = receive_buffer_errors();
    std::optional<Running> program = start_program();
    if (!program) return 1;
    std::vector<std::string> lines = found_lines(program->output, std::chrono::seconds(60));
    kill(program->pid, SIGKILL);
    waitpid(program->pid, nullptr, 0);
    close(program->output);
    if (lines.empty()) {
      std::fprintf(stderr, "run %d: no found-hosts line\n", run);
      return 1;
    }
    int first = count_hosts(lines.front());
    int last = count_hosts(lines.back());
    worst_first = std::min(worst_first, first);
    fmt::print(
        "run {}: after attempt 1: {} found, {} lost; after attempt {}: {} found; "
        "answers dropped at the full receive buffer in all attempts: {}\n",
        run, first, DEVICES - first, lines.size(), last, receive_buffer_errors() - dropped_before);
  }
  fmt::print("scan_load devices={} runs={} worst_after_attempt_1={} worst_lost={}\n", DEVICES,
             runs, worst_first, DEVICES - worst_first);
  return 0;
}
