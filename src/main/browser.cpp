#include "main/browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fmt/format.h>
#include <system_error>

#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "main/helper_process.hpp"

namespace pellory {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using OpenResult = std::expected<std::optional<OpenerWatch>, std::string>;

constexpr size_t ERROR_OUTPUT_LIMIT = 4096;
// Without a pidfd, how often waitpid looks for the opener's end: often while
// the page waits for it, seldom once the watch has taken over.
constexpr std::chrono::milliseconds WAIT_STEP_WITHOUT_PIDFD{10};
constexpr std::chrono::milliseconds WATCH_STEP_WITHOUT_PIDFD{1000};

// The opener's error output comes through a pipe that the tool reads while
// the opener runs: however it is written, every byte arrives in order, and
// the first ERROR_OUTPUT_LIMIT are kept; the rest is read and dropped, so a
// writer never blocks and the tool holds no more than the limit.
struct ErrorOutput {
  UniqueFd pipe;  // the read end, non-blocking; closed at its end of file
  std::string kept;
};

// A started opener: its process, a pidfd when there is one, its error output.
struct Opener {
  pid_t pid = -1;
  UniqueFd ended;  // readable once the opener has ended
  ErrorOutput errors;
};

// Reads what the pipe holds now. End of file means that no process holds
// the write end any more.
void read_available(ErrorOutput& output) {
  char buffer[16384];
  while (output.pipe.get() >= 0) {
    ssize_t length = ::read(output.pipe.get(), buffer, sizeof buffer);
    if (length > 0) {
      size_t room = ERROR_OUTPUT_LIMIT - output.kept.size();
      output.kept.append(buffer, std::min(static_cast<size_t>(length), room));
    } else if (length < 0 && errno == EINTR) {
      continue;
    } else if (length < 0 && errno == EAGAIN) {
      return;
    } else {
      output.pipe.reset();
    }
  }
}

// The browser that the opener starts inherits the write end and may write
// to it for hours, long after the tool has ended. A pipe without a reader
// would end it with SIGPIPE and a full one would block it, so cat, in a
// session of its own, reads the pipe to its end and drops what comes. It is
// not reaped: it normally outlives the tool, and init reaps it. If it
// cannot be started, the pipe is closed.
void hand_over(UniqueFd pipe) {
  // cat reads blocking; the flag belongs to the tool's end alone.
  if (pipe.get() < 0 || ::fcntl(pipe.get(), F_SETFL, 0) != 0) return;
  (void)start_helper({"/bin/cat"}, {.input = pipe.get()}, true);
}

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

std::expected<ErrorOutput, int> create_error_output(UniqueFd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  ErrorOutput output{UniqueFd{ends[0]}, {}};
  write_end = UniqueFd{ends[1]};
  // Only the tool's end: the opener's stays blocking.
  if (::fcntl(output.pipe.get(), F_SETFL, O_NONBLOCK) != 0) return std::unexpected(errno);
  return output;
}


// glibc 2.36 declares pidfd_open without C linkage, so C++ cannot link it.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The opener's wait status once it has ended; it is reaped then. No such
// child (nothing else here reaps it) counts as a successful end.
std::optional<int> reap(pid_t pid) {
  int status = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(pid, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == 0) return std::nullopt;
  return status;
}

// poll's time-out until the deadline; without a pidfd, at most one step.
int poll_timeout(const Opener& opener, Clock::time_point deadline,
                 std::chrono::milliseconds step) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (opener.ended.get() < 0) left = std::min(left, step);
  if (left.count() > INT_MAX) return -1;
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Reads the opener's error output until the opener has ended (its wait
// status), the deadline has passed or `stop` is readable (nothing).
std::optional<int> wait_for_end(Opener& opener, Clock::time_point deadline, int stop,
                                std::chrono::milliseconds step) {
  for (;;) {
    read_available(opener.errors);
    if (auto status = reap(opener.pid)) return status;
    if (Clock::now() >= deadline) return std::nullopt;
    // poll passes over entries whose descriptor is negative.
    pollfd events[3] = {{opener.errors.pipe.get(), POLLIN, 0},
                        {opener.ended.get(), POLLIN, 0},
                        {stop, POLLIN, 0}};
    if (::poll(events, 3, poll_timeout(opener, deadline, step)) > 0 && events[2].revents != 0)
      return std::nullopt;
  }
}

// Tells how the ended opener went, from its wait status and the error
// output it left; the pipe goes to cat when something still holds it.
std::expected<void, std::string> finish(Opener& opener, int status) {
  read_available(opener.errors);
  hand_over(std::move(opener.errors.pipe));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string failure = WIFEXITED(status)
                            ? fmt::format("xdg-open exited with status {}", WEXITSTATUS(status))
                            : fmt::format("xdg-open was ended by signal {}", WTERMSIG(status));
  std::string errors = one_line(opener.errors.kept);
  if (!errors.empty()) failure += ": " + errors;
  return std::unexpected(failure);
}

}  // namespace

struct OpenerWatch::Watched {
  Opener opener;
  UniqueFd stop;  // eventfd: readable once the watch is dropped
  LateFailure late_failure;
};

namespace {

// Stopped while the opener runs: it runs on, and once the tool has ended
// init reaps it.
void watch(OpenerWatch::Watched& watched) {
  auto status = wait_for_end(watched.opener, Clock::time_point::max(), watched.stop.get(),
                             WATCH_STEP_WITHOUT_PIDFD);
  if (!status) return hand_over(std::move(watched.opener.errors.pipe));
  if (auto result = finish(watched.opener, *status); !result) watched.late_failure(result.error());
}

// Without an eventfd or a thread nothing can watch the opener: it is left
// running, unreaped, and a later failure goes unreported.
std::optional<OpenerWatch> watch_opener(Opener opener, LateFailure late_failure) {
  auto watched = std::make_unique<OpenerWatch::Watched>(
      std::move(opener), UniqueFd{::eventfd(0, EFD_CLOEXEC)}, std::move(late_failure));
  if (watched->stop.get() >= 0) {
    try {
      std::thread thread(watch, std::ref(*watched));
      return OpenerWatch{std::move(watched), std::move(thread)};
    } catch (const std::system_error&) {
    }
  }
  hand_over(std::move(watched->opener.errors.pipe));
  return std::nullopt;
}

}  // namespace

OpenerWatch::OpenerWatch(std::unique_ptr<Watched> watched, std::thread thread)
    : watched_(std::move(watched)), thread_(std::move(thread)) {}

OpenerWatch::~OpenerWatch() {
  if (!thread_.joinable()) return;
  eventfd_write(watched_->stop.get(), 1);
  thread_.join();
}

OpenResult open_browser(const std::string& url, LateFailure late_failure, OpenerWait wait) {
  Clock::time_point deadline = Clock::now() + wait.limit;
  UniqueFd write_end;
  auto errors = create_error_output(write_end);
  if (!errors) return std::unexpected("failed to run xdg-open: " + os_error_text(errors.error()));
  auto pid = start_helper({"xdg-open", url}, {.error = write_end.get()});
  if (!pid) return std::unexpected("failed to run xdg-open: " + os_error_text(pid.error()));
  write_end.reset();

  // The opener is an unreaped child, so its PID names it alone.
  Opener opener{*pid, UniqueFd{wait.pidfd ? pidfd_open(*pid) : -1}, std::move(*errors)};
  if (auto status = wait_for_end(opener, deadline, -1, WAIT_STEP_WITHOUT_PIDFD)) {
    if (auto result = finish(opener, *status); !result) return std::unexpected(result.error());
    return std::nullopt;
  }
  return watch_opener(std::move(opener), std::move(late_failure));
}

}  // namespace pellory
