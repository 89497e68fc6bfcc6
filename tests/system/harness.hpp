#pragma once
// Runs the built program as a child process inside the test's own network
// namespace, with a recording stand-in for the URL opener, and reads its log.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pellory {

using Duration = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct SystemError {
  int number = 0;  // errno
  std::string text;
};

// Moves the calling thread (and every process it forks later) into a fresh
// network namespace and brings its loopback interface up.
std::expected<void, SystemError> enter_network_namespace();

// Whether a mount of this namespace propagates as shared: only through one
// does a mount made in a new mount namespace reach the machine's own. In a
// chroot "/" is no mount point and cannot be made private.
bool any_shared_mount();

// A file mounted over another one.
struct FileBinding {
  std::string source;
  std::string target;
};

enum class Opener {
  Recording,  // xdg-open is a stand-in that records its arguments
  Missing,    // no xdg-open on PATH at all
  Installed,  // the machine's own xdg-open, from the system's PATH
};

enum class Notifier {
  Recording,  // notify-send is a stand-in that records its arguments
  Installed,  // the machine's own notify-send, if any, from the system's PATH
};

struct ToolOptions {
  Opener opener = Opener::Recording;
  Notifier notifier = Notifier::Recording;
  int opener_exit_status = 0;
  std::string opener_stderr;               // written by the stand-in before it exits
  Duration opener_delay{0};                // the stand-in sleeps this long before exiting
  std::size_t opener_noise = 0;            // bytes the stand-in writes to its error output first
  std::vector<std::string> environment;    // more NAME=value entries for the program
  std::optional<unsigned> max_open_files;  // RLIMIT_NOFILE of the program
  bool closed_input_and_error = false;     // start it with descriptors 0 and 2 closed
  // Runs it as a user of its own with RLIMIT_NPROC set to this many tasks
  // (threads count), so that creating one more thread fails.
  std::optional<unsigned> max_tasks;
  // A file the program finds empty: the null device is mounted over it in a
  // mount namespace of the program's own.
  std::optional<std::string> emptied_file;
  // Files the program finds in place of others, bound there in that mount
  // namespace (for example a resolv.conf naming a lab resolver).
  std::vector<FileBinding> bound_files;
};

enum class Match { Exact, Prefix };

// One run of the program, in a process group of its own. The destructor
// kills it (SIGKILL, by PID) if it still runs, reaps it, kills what it
// left in its process group and removes its temporary directory.
class Tool {
 public:
  explicit Tool(const ToolOptions& options);
  ~Tool();
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  // The first log line equal to (or starting with) text; a test failure and
  // nothing when no such line came within the time-out.
  std::optional<std::string> wait_for_line(std::string_view text, Duration timeout,
                                           Match match = Match::Exact);
  // Waits until count lines equal (or start with) text; a test failure and
  // false when fewer came within the time-out.
  bool wait_for_lines(std::string_view text, std::size_t count, Duration timeout,
                      Match match = Match::Exact);
  // Waits for "[INFO] Starting server on port N" and returns N.
  std::optional<std::uint16_t> wait_for_port(Duration timeout = Duration{5000});

  std::vector<std::string> lines() const;  // complete lines so far
  // How many complete lines so far equal (or start with) text.
  std::size_t count_lines(std::string_view text, Match match = Match::Exact) const;
  std::string output() const;              // all of standard output so far
  std::string error_output() const;        // all of standard error so far

  // The wait status once the program has ended and its output is read to
  // the end; a test failure and nothing on time-out.
  std::optional<int> wait_exit(Duration timeout);
  bool running();
  // Kills the program (SIGKILL, by PID) if it still runs and reaps it.
  void stop();
  // Then kills (SIGKILL) what else runs in its process group: the openers
  // and browsers it started.
  void stop_all();

  // The command names (comm) of the other processes in the program's
  // process group: the openers and browsers it started.
  std::vector<std::string> group_commands() const;

  // Argument lists of the URL opener's calls, in order.
  std::vector<std::vector<std::string>> opener_calls() const;
  // Argument lists of the notify-send stand-in's calls, once count of them
  // have come or the time-out has passed.
  std::vector<std::vector<std::string>> notifier_calls(std::size_t count = 0,
                                                       Duration timeout = Duration{0}) const;
  // What the notify-send stand-in's open descriptors pointed to.
  std::vector<std::string> notifier_descriptors() const;
  bool opener_finished() const;
  std::optional<pid_t> opener_pid() const;  // of the stand-in, once it has started
  // What the opener's open descriptors point to (readlink of /proc/PID/fd/N).
  std::vector<std::string> opener_descriptors() const;
  // What the running program's descriptor fd points to.
  std::string descriptor_target(int fd) const;
  // The running program's memory map (/proc/PID/maps).
  std::string memory_map() const;
  // The running program's peak resident memory (VmHWM), 0 when unknown.
  std::uintmax_t peak_memory_bytes() const;

  // Log and standard error, for failure messages.
  std::string transcript() const;

 private:
  void read_output();

  std::string dir_;
  pid_t pid_ = -1;
  std::optional<int> wait_status_;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdout_;
  std::string stderr_;
  std::vector<std::string> lines_;
  bool output_ended_ = false;
  std::atomic<bool> stop_reading_{false};
  std::thread reader_;
};

// Every test runs in a namespace of its own; tests that cannot create one
// are skipped. Runs of the program started here end in TearDown.
class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Tool& start_tool(const ToolOptions& options = {});

 private:
  std::deque<std::unique_ptr<Tool>> tools_;
};

// A running program with its port, for tests that only talk to its server.
class ServingTest : public SystemTest {
 protected:
  void SetUp() override;

  Tool* tool = nullptr;
  std::uint16_t port = 0;
};

// A listening socket on 127.0.0.1:port that keeps the program off it.
class PortBlocker {
 public:
  explicit PortBlocker(std::uint16_t port);
  ~PortBlocker();
  PortBlocker(PortBlocker&& other) noexcept;
  PortBlocker(const PortBlocker&) = delete;
  PortBlocker& operator=(const PortBlocker&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class ProcessState {
  Running,
  Ended,  // a zombie: ended, not yet reaped by its parent
  Gone,   // reaped (or never there)
};
ProcessState process_state(pid_t pid);
// Waits until the process no longer runs; false when it still does.
bool wait_until_ended(pid_t pid, Duration timeout);

// The first line of a file that another process writes, once it is whole.
std::optional<std::string> wait_for_first_line(const std::string& path, Duration timeout);

// A user's desktop settings in a temporary directory of their own, for the
// machine's xdg-open: HOME, XDG_DATA_HOME and XDG_CONFIG_HOME, with a
// desktop entry for an executable script made the default for http URLs by
// xdg-mime, as a user of a desktop without its own settings program does.
class DesktopHome {
 public:
  static constexpr std::string_view DESKTOP_ENTRY = "pellory-test-browser.desktop";
  // The browser script runs with $HOME set to home().
  static std::expected<std::unique_ptr<DesktopHome>, std::string> create(
      std::string_view browser_script);
  // The same with an installed browser's desktop entry as the default, one
  // of XDG_DATA_DIRS (such as /usr/share/applications/firefox-esr.desktop).
  static std::expected<std::unique_ptr<DesktopHome>, std::string> with_default(
      std::string_view desktop_entry);
  ~DesktopHome();  // removes the directory
  DesktopHome(const DesktopHome&) = delete;
  DesktopHome& operator=(const DesktopHome&) = delete;

  std::string home() const { return dir_ + "/home"; }
  std::vector<std::string> environment() const;  // the three settings

 private:
  DesktopHome() = default;
  static std::expected<std::unique_ptr<DesktopHome>, std::string> make();
  static std::expected<std::unique_ptr<DesktopHome>, std::string> make_default(
      std::unique_ptr<DesktopHome> home, std::string_view desktop_entry);
  std::string dir_;
};

// Caps the socket buffers of the calling thread's namespace (the program's
// sockets too, when it starts afterwards), so that a client that does not
// read blocks the server's writes after a few kB instead of megabytes.
::testing::AssertionResult cap_tcp_buffers();

// Number of TCP sockets in TIME_WAIT on this namespace's local port.
int count_time_wait(std::uint16_t local_port);
// Number of open TCP connections on this namespace's local port: on the
// program's port, those that it has not closed or shut down, and those
// still waiting in its listen backlog.
int count_established(std::uint16_t local_port);

}  // namespace pellory
