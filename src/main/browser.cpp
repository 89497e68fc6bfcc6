#include "main/browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <system_error>

#include "common/os_error.hpp"
#include "common/unique_fd.hpp"

extern char** environ;

namespace pellory {

namespace {

using Clock = std::chrono::steady_clock;
using OpenResult = std::expected<std::optional<OpenerWatch>, std::string>;

constexpr size_t ERROR_OUTPUT_LIMIT = 4096;

// A started opener: its process and its error output.
struct Opener {
  pid_t pid = -1;
  UniqueFd error_output;
};

// The opener's error output on one line: each run of control characters
// (line ends included) becomes one space, so it cannot forge log lines.
std::string one_line(std::string_view text) {
  std::string line;
  bool gap = false;
  for (char c : text) {
    bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    if (control) {
      gap = true;
      continue;
    }
    if (gap && !line.empty()) line.push_back(' ');
    gap = false;
    line.push_back(c);
  }
  return line;
}

// An in-memory file rather than a pipe: the browser that the opener starts
// inherits it and may go on writing long after the opener has ended, when
// nobody reads a pipe any more. Sealed at ERROR_OUTPUT_LIMIT bytes, so what
// they write costs no more than that: writes past its end fail.
std::expected<UniqueFd, int> create_error_output() {
  UniqueFd fd{::memfd_create("xdg-open-errors", MFD_CLOEXEC | MFD_ALLOW_SEALING)};
  if (fd.get() < 0) return std::unexpected(errno);
  if (::ftruncate(fd.get(), ERROR_OUTPUT_LIMIT) != 0 ||
      ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return std::unexpected(errno);
  return fd;
}

// The opener's standard error shares its file offset with this descriptor,
// so the offset is the length written; the rest of the file is zeros.
std::string read_error_output(int fd) {
  off_t written = std::clamp<off_t>(::lseek(fd, 0, SEEK_CUR), 0, ERROR_OUTPUT_LIMIT);
  std::string output(static_cast<size_t>(written), '\0');
  ssize_t length = ::pread(fd, output.data(), output.size(), 0);
  output.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return one_line(output);
}

std::expected<pid_t, int> spawn_opener(const std::string& url, int error_output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, error_output, STDERR_FILENO);
  // The browser may run as long as the user likes; a descriptor that some
  // thread opened without close-on-exec must not live on in it.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int failure = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failure != 0) return std::unexpected(failure);
  return pid;
}

// Reaps the opener, which has ended or is about to, and tells how it went.
std::expected<void, std::string> finish(const Opener& opener) {
  int status = 0;
  while (::waitpid(opener.pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string errors = read_error_output(opener.error_output.get());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string failure = WIFEXITED(status)
                            ? fmt::format("xdg-open exited with status {}", WEXITSTATUS(status))
                            : fmt::format("xdg-open was ended by signal {}", WTERMSIG(status));
  if (!errors.empty()) failure += ": " + errors;
  return std::unexpected(failure);
}

OpenResult finished(const Opener& opener) {
  if (auto result = finish(opener); !result) return std::unexpected(result.error());
  return std::nullopt;
}

// glibc 2.36 declares pidfd_open without C linkage, so C++ cannot link it.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Whether the process behind the pidfd ends within the time-out. A failed
// poll counts as its end: waitpid then waits for it, as the last way to
// reap it.
bool ends_within(int pidfd, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    left = std::max(left, std::chrono::milliseconds{0});
    pollfd ended{pidfd, POLLIN, 0};
    int ready = ::poll(&ended, 1, static_cast<int>(left.count()));
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return true;
  }
}

}  // namespace

struct OpenerWatch::Watched {
  Opener opener;
  UniqueFd ended;  // pidfd of the opener: readable once it has ended
  UniqueFd stop;   // eventfd: readable once the watch is dropped
  LateFailure late_failure;
};

namespace {

void watch(OpenerWatch::Watched& watched) {
  pollfd events[2] = {{watched.ended.get(), POLLIN, 0}, {watched.stop.get(), POLLIN, 0}};
  int ready = 0;
  do {
    ready = ::poll(events, 2, -1);
  } while (ready < 0 && errno == EINTR);
  // Stopped while the opener runs: it runs on, and once the tool has ended
  // init reaps it.
  if (ready < 0 || !(events[0].revents & POLLIN)) return;
  if (auto result = finish(watched.opener); !result) watched.late_failure(result.error());
}

// Without an eventfd or a thread nothing can watch the opener, and it is
// waited for as the last way to reap it.
OpenResult watch_opener(Opener opener, UniqueFd ended, LateFailure late_failure) {
  auto watched = std::make_unique<OpenerWatch::Watched>(
      std::move(opener), std::move(ended), UniqueFd{::eventfd(0, EFD_CLOEXEC)},
      std::move(late_failure));
  if (watched->stop.get() >= 0) {
    try {
      std::thread thread(watch, std::ref(*watched));
      return OpenerWatch{std::move(watched), std::move(thread)};
    } catch (const std::system_error&) {
    }
  }
  return finished(watched->opener);
}

}  // namespace

OpenerWatch::OpenerWatch(std::unique_ptr<Watched> watched, std::thread thread)
    : watched_(std::move(watched)), thread_(std::move(thread)) {}

OpenerWatch::~OpenerWatch() {
  if (!thread_.joinable()) return;
  eventfd_write(watched_->stop.get(), 1);
  thread_.join();
}

OpenResult open_browser(const std::string& url, LateFailure late_failure) {
  auto error_output = create_error_output();
  if (!error_output)
    return std::unexpected("failed to run xdg-open: " + os_error_text(error_output.error()));
  auto pid = spawn_opener(url, error_output->get());
  if (!pid) return std::unexpected("failed to run xdg-open: " + os_error_text(pid.error()));
  Opener opener{*pid, std::move(*error_output)};

  // The opener is an unreaped child, so its PID names it alone. Without a
  // pidfd nothing can watch it, and it is waited for to its end.
  UniqueFd ended{pidfd_open(opener.pid)};
  if (ended.get() < 0 || ends_within(ended.get(), OPENER_WAIT)) return finished(opener);
  return watch_opener(std::move(opener), std::move(ended), std::move(late_failure));
}

}  // namespace pellory
