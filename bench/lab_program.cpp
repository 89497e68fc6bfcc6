#include "lab_program.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <fmt/format.h>

namespace pellory::bench {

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
