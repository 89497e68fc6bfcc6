/*
 * Runs child processes inside network namespaces by fork, a change of namespace and exec, and
 * reports failures as text in std::expected. There are two paths: a process that keeps running in
 * a new namespace and is heard through a pipe, and a program that runs to its end in a given
 * namespace with in-memory files as its standard streams. The `ip` and current-namespace helpers
 * are thin layers that all end in run_program_in. Strings, argument arrays and descriptors are
 * prepared before the fork, because the child must not allocate.
 */
#include "lab/namespace_process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fmt/format.h>

#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "lab/lab.hpp"

namespace pellory::lab {

namespace {

// errno is read here rather than passed in, so the text describes whichever call set it last.
std::string last_error(std::string_view what) {
  return fmt::format("{}: {}", what, os_error_text(errno));
}

// The child may only make system calls, so the search along PATH happens
// here, before it starts.
std::string program_path(std::string_view name) {
  const char* variable = std::getenv("PATH");
  std::string dirs = fmt::format("{}:/usr/sbin:/sbin", variable ? variable : "");
  // An unset PATH gives ":/usr/sbin:/sbin", whose first entry is empty and is skipped below. After
  // the last entry start becomes size + 1, which ends the loop.
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = fmt::format("{}/{}", dirs.substr(start, end - start), name);
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  // This path is returned unchecked. If nothing is there, execv fails in the child and the caller
  // gets exit status 127 with the child's message.
  return fmt::format("/usr/sbin/{}", name);
}

// The result points into the strings of `args`, so `args` must outlive it and stay unchanged until
// exec. The closing null pointer is how execv finds the end.
std::vector<char*> exec_args(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

// A file in memory: the child's standard input and outputs, which cannot
// block either side the way a full pipe does.
std::expected<int, std::string> memory_file(const char* name, std::string_view content) {
  // Close-on-exec applies to this descriptor, not to the copies that dup2 makes on 0 to 2, so the
  // program keeps just those copies.
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error("memfd_create"));
  std::size_t done = 0;
  while (done < content.size()) {
    // write may take less than it was offered, so each round continues from `done`.
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      close(fd);
      return std::unexpected(last_error("write to memfd"));
    }
    done += static_cast<std::size_t>(n);
  }
  // The child shares this file offset; it reads from the start.
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// Uses pread with an offset of its own: the child's writes have moved the shared file offset to
// the end, where a plain read would find nothing. A read error ends the text like the end of the
// file does.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t offset = 0;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

int wait_for(pid_t pid) {
  int status = 0;
  // A signal handled by the caller can interrupt the wait. Trying again keeps the child from being
  // left unreaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Writes straight to the descriptor, since stdio may hold locks or buffered text copied by the
// fork. A failed write is ignored because the child has nowhere else to report it.
void say(int fd, std::string_view text) {
  [[maybe_unused]] ssize_t ignored = write(fd, text.data(), text.size());
}

// Runs in the forked child: only system calls until exec.
[[noreturn]] void exec_in_namespace(pid_t parent, int netns_fd, const int (&stdio)[3],
                                    char* const* argv) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before prctl took effect, and then no death signal would come. A
  // changed parent PID reveals that case.
  if (getppid() != parent) _exit(126);
  // This comes before setns so that descriptor 2 is already the caller's error file, and the
  // messages below end up in the error of run_program_in.
  for (int target = 0; target < 3; ++target) {
    if (dup2(stdio[target], target) < 0) _exit(126);
  }
  if (setns(netns_fd, CLONE_NEWNET) != 0) {
    say(2, "lab: setns(CLONE_NEWNET) failed\n");
    _exit(126);
  }
  // Also closes inherited descriptors that lack close-on-exec. It must follow setns, because
  // netns_fd is among those it closes.
  close_range(3, ~0U, 0);
  execv(argv[0], argv);
  say(2, "lab: cannot execute ");
  say(2, argv[0]);
  say(2, "\n");
  _exit(127);
}

// Runs in the forked child: only system calls until exec.
[[noreturn]] void exec_in_new_namespace(pid_t parent, int null_fd, int output_fd,
                                        char* const* argv) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(126);
  // Descriptor 2 is left as inherited, so the messages below go to the caller's standard error and
  // not into the pipe.
  if (dup2(null_fd, 0) < 0 || dup2(output_fd, 1) < 0) _exit(126);
  close_range(3, ~0U, 0);
  if (unshare(CLONE_NEWNET) != 0) {
    say(2, "lab: unshare(CLONE_NEWNET) failed\n");
    _exit(126);
  }
  execv(argv[0], argv);
  say(2, "lab: cannot execute the lab device\n");
  _exit(127);
}

}  // namespace

// Returns once the fork succeeds, not once the program runs: a failed unshare or exec shows up
// later as the end of the output. On success the caller owns both the PID, to be reaped, and the
// read end, to be closed.
std::expected<NamespaceProcess, std::string> start_in_new_namespace(
    const std::vector<std::string>& argv_text) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(last_error("pipe2"));
  // A reader sees the end of the pipe once all its write ends are closed, so the parent must not
  // keep this one. The read end is closed by hand on the error paths because success hands it to
  // the caller.
  UniqueFd write_end(pipe_fds[1]);
  UniqueFd null_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_fd.get() < 0) {
    close(pipe_fds[0]);
    return std::unexpected(last_error("/dev/null"));
  }
  std::vector<std::string> args = argv_text;
  std::vector<char*> argv = exec_args(args);
  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) {
    close(pipe_fds[0]);
    return std::unexpected(last_error("fork"));
  }
  if (child == 0) exec_in_new_namespace(parent, null_fd.get(), pipe_fds[1], argv.data());
  // The two ends of a pipe have separate status flags, so the child's writes still block as usual.
  fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  return NamespaceProcess{child, pipe_fds[0]};
}

std::expected<int, std::string> open_network_namespace(pid_t pid) {
  // Network namespaces belong to threads, and /proc/self would give the main thread's. PID 42
  // gives "/proc/42/ns/net".
  std::string path = pid == CALLING_THREAD ? std::string("/proc/thread-self/ns/net")
                                           : fmt::format("/proc/{}/ns/net", pid);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error(path));
  return fd;
}

std::expected<std::string, std::string> run_program_in(int netns_fd, std::vector<std::string> args,
                                                       std::string_view input) {
  std::expected<int, std::string> in = memory_file("ip-input", input);
  if (!in) return std::unexpected(in.error());
  UniqueFd in_fd(*in);
  std::expected<int, std::string> out = memory_file("ip-output", "");
  if (!out) return std::unexpected(out.error());
  UniqueFd out_fd(*out);
  std::expected<int, std::string> err = memory_file("ip-errors", "");
  if (!err) return std::unexpected(err.error());
  UniqueFd err_fd(*err);

  // The short name is kept for the error text, because args[0] becomes a full path. An empty
  // `args` makes at() throw.
  const std::string name = args.at(0);
  args[0] = program_path(name);
  std::vector<char*> argv = exec_args(args);
  const int stdio[3] = {*in, *out, *err};
  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) return std::unexpected(last_error("fork"));
  if (child == 0) exec_in_namespace(parent, netns_fd, stdio, argv.data());

  // Waiting before reading cannot deadlock, since the memory files take the whole output without a
  // reader.
  int status = wait_for(child);
  // Error output of a program that exits with 0 is dropped.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return read_all(*out);
  std::string ended = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                        : fmt::format("signal {}", WTERMSIG(status));
  return std::unexpected(fmt::format("{} failed ({}): {}", name, ended, trimmed(read_all(*err))));
}

std::expected<std::string, std::string> run_ip_in(int netns_fd, std::vector<std::string> args,
                                                  std::string_view input) {
  args.insert(args.begin(), "ip");
  return run_program_in(netns_fd, std::move(args), input);
}

std::expected<std::string, std::string> run_ip_in_namespace_of(pid_t pid,
                                                               std::vector<std::string> args,
                                                               std::string_view input) {
  std::expected<int, std::string> netns = open_network_namespace(pid);
  if (!netns) return std::unexpected(netns.error());
  UniqueFd netns_fd(*netns);
  return run_ip_in(*netns, std::move(args), input);
}

// `pid` must be a child of this process, or the wait has nothing to reap. It must also be
// positive: kill takes 0 as the caller's process group and -1, the default in NamespaceProcess, as
// every process it may signal.
void kill_and_reap(pid_t pid) {
  kill(pid, SIGKILL);
  wait_for(pid);
}

// Takes the same path as the other runs, with the calling thread's own namespace as the target, so
// setns still needs its privilege. A failure is prefixed with the whole command, as in "ip link
// show: ip failed (exit status 1): ...".
std::expected<std::string, std::string> run_program(const std::vector<std::string>& args,
                                                    std::string_view input) {
  std::expected<int, std::string> netns = open_network_namespace(CALLING_THREAD);
  if (!netns) return std::unexpected(netns.error());
  UniqueFd netns_fd(*netns);
  std::expected<std::string, std::string> result = run_program_in(*netns, args, input);
  if (!result) {
    std::string command;
    for (const std::string& arg : args) command += (command.empty() ? "" : " ") + arg;
    return std::unexpected(fmt::format("{}: {}", command, result.error()));
  }
  return result;
}

std::expected<void, std::string> run_ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  std::expected<std::string, std::string> result = run_program(args);
  if (!result) return std::unexpected(result.error());
  return {};
}

}  // namespace pellory::lab
