// Starts pellory-connect again and again and measures, for each start, the
// time from its exec to its first answered GET /heartbeat, and its peak
// memory (VmHWM) at that moment. Each instance is stopped (SIGTERM, then
// SIGKILL, by its PID) and reaped before the next one starts, so port 8000
// is free again. Given a REFERENCE program (bench/startup_shape.cpp),
// it starts that one after each start of the program, so that both see the
// same load of the machine, and gives the difference of each pair too.
//
// Usage: startup_time PROGRAM [STARTS [REFERENCE]]
// Prints lines of key=value pairs, for scripts/bench-http to format:
//   startup_ms median=1.84 min=1.62 max=2.91 starts=20
//   startup_vmhwm_kib median=3900 max=3980
//   reference_ms median=1.20 min=1.01 max=2.10 starts=20
//   difference_ms median=0.64 min=0.31 max=1.20
// Run it where port 8000 is free and a stand-in xdg-open comes first on
// PATH, inside a network namespace of its own; scripts/bench-http does that.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <expected>
#include <fstream>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "reset_socket.hpp"

namespace pellory {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t PORT = 8000;  // the first port the program tries
constexpr auto RETRY_PERIOD = std::chrono::microseconds(100);
constexpr auto ANSWER_DEADLINE = std::chrono::seconds(2);
constexpr auto EXIT_DEADLINE = std::chrono::seconds(1);
constexpr int DEFAULT_STARTS = 20;
constexpr int MAX_STARTS = 1000;
constexpr std::string_view REQUEST = "GET /heartbeat HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n";

struct Start {
  double milliseconds = 0;
  long peak_kib = 0;
};

// Runs in the child. steady_clock is CLOCK_MONOTONIC, the same clock in
// every process, so the parent can subtract the time stored here.
[[noreturn]] void exec_program(const char* program, std::atomic<std::int64_t>* exec_time) {
  // The program must not outlive this helper, even when it is killed.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
  *exec_time = Clock::now().time_since_epoch().count();
  ::execl(program, program, static_cast<char*>(nullptr));
  ::_exit(127);
}

bool has_ended(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so its PID cannot be reused before
  // stop_program has waited for it.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Waits by spinning instead of sleeping: in a virtual machine a sleep or a
// blocking poll can oversleep by a few hundred microseconds, which would
// show up in the start-up time. sched_yield leaves the CPU to the program
// when they share one.
void spin_until(Clock::time_point moment) {
  while (Clock::now() < moment) ::sched_yield();
}

bool spin_until_readable(int fd, Clock::time_point deadline) {
  pollfd readable{fd, POLLIN, 0};
  while (::poll(&readable, 1, 0) == 0) {
    if (Clock::now() >= deadline) return false;
    ::sched_yield();
  }
  return true;
}

enum class Reply { Answered, Dropped };

// Sends the heartbeat on a connected socket and reads the answer's head.
std::expected<Reply, std::string> ask_heartbeat(int fd, Clock::time_point deadline) {
  if (::send(fd, REQUEST.data(), REQUEST.size(), MSG_NOSIGNAL) != ssize_t(REQUEST.size()))
    return std::unexpected(errno_text("send"));
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!spin_until_readable(fd, deadline)) return std::unexpected("no answer within the deadline");
    char buffer[1024];
    ssize_t length = ::recv(fd, buffer, sizeof buffer, 0);
    if (length == 0 || (length < 0 && errno == ECONNRESET)) return Reply::Dropped;
    if (length < 0) return std::unexpected(errno_text("recv"));
    head.append(buffer, size_t(length));
  }
  if (!head.starts_with("HTTP/1.1 200 "))
    return std::unexpected("answer was " + head.substr(0, head.find('\r')));
  return Reply::Answered;
}

// Connects every RETRY_PERIOD until the program answers the heartbeat;
// gives the moment the answer was read.
std::expected<Clock::time_point, std::string> wait_for_heartbeat(pid_t pid) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto deadline = Clock::now() + ANSWER_DEADLINE;
  for (auto attempt = Clock::now(); attempt < deadline; attempt += RETRY_PERIOD) {
    spin_until(attempt);
    Socket socket;
    if (socket.fd < 0) return std::unexpected(errno_text("socket"));
    if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      // A reset before the answer means the socket closed again; try anew.
      auto reply = ask_heartbeat(socket.fd, deadline);
      if (!reply) return std::unexpected(reply.error());
      if (*reply == Reply::Answered) return Clock::now();
    } else if (errno != ECONNREFUSED) {
      return std::unexpected(errno_text("connect"));
    }
    if (has_ended(pid)) return std::unexpected("the program ended before it answered");
  }
  return std::unexpected(fmt::format("nothing answered on 127.0.0.1:{} within {} s (port in use?)",
                                     PORT, ANSWER_DEADLINE.count()));
}

long read_peak_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmHWM:" && status >> value) return value;
  }
  return 0;
}

void stop_program(pid_t pid) {
  ::kill(pid, SIGTERM);
  auto deadline = Clock::now() + EXIT_DEADLINE;
  while (!has_ended(pid) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!has_ended(pid)) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::expected<Start, std::string> measure_start(const char* program,
                                                std::atomic<std::int64_t>* exec_time) {
  *exec_time = 0;
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno_text("fork"));
  if (pid == 0) exec_program(program, exec_time);
  auto answered = wait_for_heartbeat(pid);
  long peak_kib = answered ? read_peak_kib(pid) : 0;
  stop_program(pid);
  if (!answered) return std::unexpected(answered.error());
  auto exec_at = Clock::time_point(Clock::duration(exec_time->load()));
  return Start{std::chrono::duration<double, std::milli>(*answered - exec_at).count(), peak_kib};
}

template <typename T>
T median(std::vector<T> values) {
  std::ranges::sort(values);
  size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void print_times(std::string_view key, const std::vector<double>& times) {
  fmt::print("{} median={:.2f} min={:.2f} max={:.2f} starts={}\n", key, median(times),
             std::ranges::min(times), std::ranges::max(times), times.size());
}

void print_summary(const std::vector<Start>& starts, const std::vector<Start>& references) {
  std::vector<double> times;
  std::vector<long> peaks;
  for (const Start& start : starts) {
    times.push_back(start.milliseconds);
    peaks.push_back(start.peak_kib);
  }
  print_times("startup_ms", times);
  fmt::print("startup_vmhwm_kib median={} max={}\n", median(peaks), std::ranges::max(peaks));
  if (references.empty()) return;
  std::vector<double> reference_times;
  std::vector<double> differences;
  for (size_t i = 0; i < references.size(); ++i) {
    reference_times.push_back(references[i].milliseconds);
    differences.push_back(starts[i].milliseconds - references[i].milliseconds);
  }
  print_times("reference_ms", reference_times);
  fmt::print("difference_ms median={:.2f} min={:.2f} max={:.2f}\n", median(differences),
             std::ranges::min(differences), std::ranges::max(differences));
}

std::expected<int, std::string> parse_starts(std::string_view text) {
  int starts = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), starts);
  if (error != std::errc{} || end != text.data() + text.size() || starts < 1 || starts > MAX_STARTS)
    return std::unexpected(fmt::format("STARTS must be a number from 1 to {}", MAX_STARTS));
  return starts;
}

}  // namespace

int run(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    fmt::print(stderr, "Usage: startup_time PROGRAM [STARTS (default {}) [REFERENCE]]\n",
               DEFAULT_STARTS);
    return 2;
  }
  auto starts = argc >= 3 ? parse_starts(argv[2]) : DEFAULT_STARTS;
  const char* reference = argc == 4 ? argv[3] : nullptr;
  if (!starts) {
    fmt::print(stderr, "startup_time: {}\n", starts.error());
    return 2;
  }
  // Shared with each child, which stores its exec time here.
  void* shared = ::mmap(nullptr, sizeof(std::atomic<std::int64_t>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    fmt::print(stderr, "startup_time: {}\n", errno_text("mmap"));
    return 1;
  }
  auto* exec_time = new (shared) std::atomic<std::int64_t>(0);
  std::vector<Start> results;
  std::vector<Start> references;
  for (int i = 0; i < *starts; ++i) {
    for (const char* program : {static_cast<const char*>(argv[1]), reference}) {
      if (!program) continue;
      auto start = measure_start(program, exec_time);
      if (!start) {
        fmt::print(stderr, "startup_time: {} start {}: {}\n", program, i + 1, start.error());
        return 1;
      }
      (program == reference ? references : results).push_back(*start);
    }
  }
  print_summary(results, references);
  return 0;
}

}  // namespace pellory

int main(int argc, char** argv) { return pellory::run(argc, argv); }
