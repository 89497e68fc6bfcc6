#include "lab_program.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fmt/format.h>

namespace pellory::bench {

namespace {

lab::Network thousand_devices() {
  lab::Network network{"198.18.0.1", 16, {}};
  for (int host = 0; host < DEVICE_HOSTS; ++host) {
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

std::expected<std::unique_ptr<lab::Lab>, std::string> enter_thousand_device_lab() {
  if (unshare(CLONE_NEWNET) != 0)
    return std::unexpected("unshare(CLONE_NEWNET) failed (run as root): " + std::string(std::strerror(errno)));
  if (auto up = lab::run_ip({"link", "set", "lo", "up"}); !up) return std::unexpected(up.error());
  auto started = std::chrono::steady_clock::now();
  auto built = lab::Lab::create({thousand_devices()});
  if (!built) return std::unexpected("lab: " + built.error());
  fmt::print("lab of {} devices built in {:.1f} s\n", DEVICES,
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
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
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
  close(pipe_fds[1]);
  return Running{pid, pipe_fds[0]};
}

}  // namespace pellory::bench
