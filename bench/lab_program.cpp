/*
 * Runs the built program beside a simulated network and observes it from outside, through its log,
 * its loopback port and /proc. The network namespace has to be entered first, because the forked
 * program inherits it and connect_to reaches the program over that namespace's loopback.
 * measure_after_scan then ties the rest together: it forks the program, reads the log pipe until
 * the scan is over, hands pid and port to a callback, and tears the child down. The pipe has two
 * readers in turn, first the log parser and then the drain thread.
 */
#include "lab_program.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <thread>

namespace pellory::bench {

namespace {

lab::Network devices_on(int device_hosts) {
  lab::Network network{"198.18.0.1", 16, {}};
  for (int host = 0; host < device_hosts; ++host) {
    std::vector<lab::Device> devices;
    for (int index = 0; index < ADDRESSES_PER_HOST; ++index) {
      devices.push_back(lab::pellory_device(
          fmt::format("198.18.{}.{}", host + 1, index + 1), fmt::format("dev-{}-{:03}", host, index)));
    }
    network.device_hosts.push_back(std::move(devices));
  }
  return network;
}

}  // namespace

std::expected<std::unique_ptr<lab::Lab>, std::string> enter_device_lab(int device_hosts) {
  // unshare moves only the calling thread; threads and children share the new namespace only if
  // started afterwards.
  if (unshare(CLONE_NEWNET) != 0)
    return std::unexpected("unshare(CLONE_NEWNET) failed (run as root): " + std::string(std::strerror(errno)));
  // Loopback starts down in a new namespace, and connect_to needs it.
  if (auto up = lab::run_ip({"link", "set", "lo", "up"}); !up) return std::unexpected(up.error());
  auto started = std::chrono::steady_clock::now();
  auto built = lab::Lab::create({devices_on(device_hosts)});
  if (!built) return std::unexpected("lab: " + built.error());
  fmt::print("lab of {} devices built in {:.1f} s\n", device_hosts * ADDRESSES_PER_HOST,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return built;
}

std::optional<Running> start_program() {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // The death signal covers only a parent that dies after this call; the getppid check catches
    // one that died between fork and here.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    // The copy on descriptor 1 does not inherit O_CLOEXEC, so it survives execve.
    dup2(pipe_fds[1], STDOUT_FILENO);
    close_range(3, ~0U, 0);
    // No xdg-open on this PATH: the program says so and goes on serving.
    char program[] = PELLORY_CONNECT_PATH;
    char* const argv[] = {program, nullptr};
    char path[] = "PATH=/nonexistent";
    char* const envp[] = {path, nullptr};
    execve(program, argv, envp);
    _exit(127);
  }
  // While the parent held this write end, reads would never see end of file and the drain thread
  // could not finish.
  close(pipe_fds[1]);
  return Running{pid, pipe_fds[0]};
}

int read_port_after_scan(int fd, std::chrono::seconds timeout) {
  constexpr std::string_view port_prefix = "[INFO] Starting server on port ";
  int port = 0;
  int found_lines = 0;
  std::string buffer;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while ((port == 0 || found_lines < 10) && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    // Waiting at most 200 ms lets the loop recheck the deadline while the log is silent.
    if (poll(&entry, 1, 200) <= 0) continue;
    char chunk[65536];
    ssize_t length = read(fd, chunk, sizeof chunk);
    if (length <= 0) return 0;
    buffer.append(chunk, static_cast<std::size_t>(length));
    // Only whole lines are parsed; a partial one stays buffered for the next read.
    for (std::size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
      std::string_view line(buffer.data(), end);
      // atoi may run past the view, but stops at the newline still in the buffer.
      if (line.starts_with(port_prefix)) port = std::atoi(line.data() + port_prefix.size());
      if (line.starts_with("[INFO] Found hosts: ")) ++found_lines;
    }
  }
  return found_lines < 10 ? 0 : port;
}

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

std::expected<std::string, std::string> get(int fd, int port, std::string_view target) {
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", target, port);
  // MSG_NOSIGNAL turns a closed connection into an error instead of a fatal SIGPIPE.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return std::unexpected("the request was not sent whole");
  constexpr std::string_view length_field = "\r\ncontent-length:";
  std::string answer;
  std::size_t body_start = 0;
  // npos means the length is not yet known. With a head of 80 bytes and Content-Length 500,
  // body_start becomes 84 and total 584.
  std::size_t total = std::string::npos;
  while (answer.size() < total) {
    char chunk[65536];
    ssize_t length = recv(fd, chunk, sizeof chunk, 0);
    if (length <= 0) return std::unexpected("the connection ended or timed out within an answer");
    answer.append(chunk, static_cast<std::size_t>(length));
    std::size_t head_end = answer.find("\r\n\r\n");
    if (total != std::string::npos || head_end == std::string::npos) continue;
    std::string head = answer.substr(0, head_end);
    // Header names are case-insensitive; only this copy is lowered, the body stays as received.
    std::ranges::transform(head, head.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t field = head.find(length_field);
    if (!head.starts_with("http/1.1 200 ") || field == std::string::npos)
      return std::unexpected("not a 200 answer with a Content-Length: " + answer.substr(0, head_end));
    body_start = head_end + 4;
    total = body_start + std::strtoul(head.c_str() + field + length_field.size(), nullptr, 10);
  }
  return answer.substr(body_start);
}

long peak_memory_kib(pid_t pid) {
  std::FILE* status = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r");
  if (status == nullptr) return -1;
  long kib = -1;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  std::fclose(status);
  return kib;
}

int measure_after_scan(const std::function<int(pid_t pid, int port)>& measure) {
  std::optional<Running> program = start_program();
  if (!program) return 1;
  int port = read_port_after_scan(program->output, std::chrono::seconds{60});
  // The program logs a line per request; a full pipe would stop it.
  std::thread drain([fd = program->output] {
    char chunk[65536];
    while (read(fd, chunk, sizeof chunk) > 0) {
    }
  });
  if (port == 0) std::fprintf(stderr, "no port and ten found-hosts lines logged within 60 s\n");
  int status = port == 0 ? 1 : measure(program->pid, port);
  // The kill closes the program's end of the pipe, which ends the drain's read loop; join before
  // that could block. The descriptor is closed last, so the thread never reads a reused one.
  kill(program->pid, SIGKILL);
  waitpid(program->pid, nullptr, 0);
  drain.join();
  close(program->output);
  return status;
}

}  // namespace pellory::bench
