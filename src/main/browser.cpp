#include "main/browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <system_error>

#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "main/helper_process.hpp"

namespace pellory {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t ERROR_OUTPUT_LIMIT = 4096;
// Without a pidfd, how often waitpid looks for the opener's end: often while
// the idle time waits for it, seldom once it counts anyway.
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

// poll's time-out: none with a pidfd; without one, until waitpid looks again.
int poll_timeout(const Opener& opener, Clock::time_point wait_end) {
  if (opener.ended.get() >= 0) return -1;
  auto step = Clock::now() < wait_end ? WAIT_STEP_WITHOUT_PIDFD : WATCH_STEP_WITHOUT_PIDFD;
  return static_cast<int>(step.count());
}

// Reads the opener's error output until the opener has ended (its wait
// status) or `stop` is readable (nothing).
std::optional<int> wait_for_end(Opener& opener, Clock::time_point wait_end, int stop) {
  for (;;) {
    read_available(opener.errors);
    if (auto status = reap(opener.pid)) return status;
    // poll passes over entries whose descriptor is negative.
    pollfd events[3] = {{opener.errors.pipe.get(), POLLIN, 0},
                        {opener.ended.get(), POLLIN, 0},
                        {stop, POLLIN, 0}};
    if (::poll(events, 3, poll_timeout(opener, wait_end)) > 0 && events[2].revents != 0)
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
  OpenerFailure failure;
  Clock::time_point wait_end;  // the opener's start plus the wait's limit
  std::atomic<Clock::time_point> ended{Clock::time_point::max()};
};

namespace {

// Stopped while the opener runs: it runs on, and once the tool has ended
// init reaps it.
void watch(OpenerWatch::Watched& watched) {
  auto status = wait_for_end(watched.opener, watched.wait_end, watched.stop.get());
  if (!status) return hand_over(std::move(watched.opener.errors.pipe));
  watched.ended = Clock::now();
  if (auto result = finish(watched.opener, *status); !result) watched.failure(result.error());
}

}  // namespace

OpenerWatch::OpenerWatch(std::unique_ptr<Watched> watched, std::thread thread)
    : watched_(std::move(watched)), thread_(std::move(thread)) {}

// Defined where Watched is complete.
OpenerWatch::OpenerWatch(OpenerWatch&&) noexcept = default;

OpenerWatch::~OpenerWatch() {
  if (!thread_.joinable()) return;
  eventfd_write(watched_->stop.get(), 1);
  thread_.join();
}

Clock::time_point OpenerWatch::waited_until() const {
  return std::min({watched_->ended.load(), Clock::now(), watched_->wait_end});
}

std::expected<OpenerWatch, std::string> open_browser(const std::string& url,
                                                     OpenerFailure failure, OpenerWait wait) {
  Clock::time_point wait_end = Clock::now() + wait.limit;
  UniqueFd write_end;
  auto errors = create_error_output(write_end);
  if (!errors) return std::unexpected("failed to run xdg-open: " + os_error_text(errors.error()));
  auto pid = start_helper({"xdg-open", url}, {.error = write_end.get()});
  if (!pid) return std::unexpected("failed to run xdg-open: " + os_error_text(pid.error()));
  write_end.reset();

  // The opener is an unreaped child, so its PID names it alone.
  auto watched = std::make_unique<OpenerWatch::Watched>(
      Opener{*pid, UniqueFd{wait.pidfd ? pidfd_open(*pid) : -1}, std::move(*errors)},
      UniqueFd{::eventfd(0, EFD_CLOEXEC)}, std::move(failure), wait_end);
  if (watched->stop.get() >= 0) {
    try {
      std::thread thread(watch, std::ref(*watched));
      return OpenerWatch{std::move(watched), std::move(thread)};
    } catch (const std::system_error&) {
    }
  }
  // Without an eventfd or a thread nothing can watch the opener: it is left
  // running, unreaped, its failure unreported, and the wait for it lasts
  // its whole limit.
  hand_over(std::move(watched->opener.errors.pipe));
  return OpenerWatch{std::move(watched), std::thread{}};
}

}  // namespace pellory
