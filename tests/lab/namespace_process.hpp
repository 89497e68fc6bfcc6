#pragma once
// The lab's child processes: holders of fresh network namespaces, and `ip`
// (or another program) run inside a given namespace.

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pellory::lab {

struct NamespaceProcess {
  pid_t pid = -1;
  int output_fd = -1;  // read end of its standard output, non-blocking
};

// Starts argv[0] (a path) in a network namespace of its own. The process
// dies with the calling thread; its standard error is the caller's.
std::expected<NamespaceProcess, std::string> start_in_new_namespace(
    const std::vector<std::string>& argv);

// A close-on-exec descriptor of the network namespace of process `pid`, or
// of the calling thread with CALLING_THREAD. The caller closes it.
constexpr pid_t CALLING_THREAD = 0;
std::expected<int, std::string> open_network_namespace(pid_t pid);

// Runs the program args[0] (found along PATH, then in /usr/sbin and /sbin)
// with these arguments and standard input in the network namespace
// `netns_fd`, and waits for it. Returns its standard output; the error
// carries its error output.
std::expected<std::string, std::string> run_program_in(int netns_fd, std::vector<std::string> args,
                                                       std::string_view input = {});

// The same for `ip`, with these arguments.
std::expected<std::string, std::string> run_ip_in(int netns_fd, std::vector<std::string> args,
                                                  std::string_view input = {});

// The same in the namespace of process `pid`, or the calling thread's
// with CALLING_THREAD.
std::expected<std::string, std::string> run_ip_in_namespace_of(pid_t pid,
                                                               std::vector<std::string> args,
                                                               std::string_view input = {});

// SIGKILL by PID, then waits for the process to end.
void kill_and_reap(pid_t pid);

}  // namespace pellory::lab
