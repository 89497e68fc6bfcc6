#include "harness.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "common/os_error.hpp"

namespace pellory {

namespace {

// Set once this thread has left the machine's own network namespace; the
// program is never started before.
bool in_private_namespace = false;

// The order of steps matters to the tests. The PID is written first, so opener_pid() works while
// the script is still delayed, and the finished file comes last, so an opener killed during its
// delay leaves none. Calls are appended to the record, while the .pid and .fds files are
// overwritten and describe the latest call.
constexpr std::string_view OPENER_SCRIPT = R"(#!/bin/sh
# Stand-in URL opener: records its PID and arguments, then behaves as it is told.
echo "$$" >"$STANDIN_RECORD.pid"
if [ -n "$STANDIN_NOISE" ]; then head -c "$STANDIN_NOISE" /dev/zero | tr '\0' x >&2; fi
{ echo "$#"; for arg in "$@"; do printf '%s\n' "$arg"; done; } >>"$STANDIN_RECORD"
for fd in /proc/$$/fd/*; do readlink "$fd"; done >"$STANDIN_RECORD.fds"
if [ -n "$STANDIN_DELAY" ]; then sleep "$STANDIN_DELAY"; fi
printf '%s' "$STANDIN_STDERR" >&2
: >"$STANDIN_FINISHED"
exit "${STANDIN_EXIT:-0}"
)";

// Stand-in for notify-send: records its arguments and descriptors, so that
// no test shows a notification on the desktop it runs on.
constexpr std::string_view NOTIFIER_SCRIPT = R"(#!/bin/sh
PATH=/usr/bin:/bin
for fd in /proc/$$/fd/*; do readlink "$fd"; done >"$NOTIFIER_RECORD.fds"
{ echo "$#"; for arg in "$@"; do printf '%s\n' "$arg"; done; } >>"$NOTIFIER_RECORD"
)";

SystemError last_error(std::string_view what) {
  // errno is copied before anything else, because formatting may allocate and change it. For the
  // same reason callers use this directly after the call that failed.
  int number = errno;
  return {number, fmt::format("{}: {}", what, os_error_text(number))};
}

std::expected<short, SystemError> interface_flags(int fd, const char* name) {
  ifreq request{};
  // The request starts zeroed and at most IFNAMSIZ - 1 characters are copied, so the name stays
  // terminated.
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0)
    return std::unexpected(last_error(fmt::format("SIOCGIFFLAGS {}", name)));
  return request.ifr_flags;
}

std::expected<void, SystemError> bring_loopback_up(int fd) {
  std::expected<short, SystemError> flags = interface_flags(fd, "lo");
  if (!flags) return std::unexpected(flags.error());
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // SIOCSIFFLAGS replaces the whole set of flags, so IFF_UP is added to those just read instead of
  // being sent alone.
  request.ifr_flags = static_cast<short>(*flags | IFF_UP);
  if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) return std::unexpected(last_error("SIOCSIFFLAGS lo"));
  return {};
}

// A fresh namespace may hold the kernel's fallback tunnel devices besides
// its loopback, but all of them down; one that is up could reach a real
// network.
std::expected<void, SystemError> check_only_loopback_up(int fd) {
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) return std::unexpected(last_error("if_nameindex"));
  std::expected<void, SystemError> result;
  // The array ends with an entry whose if_index is 0. The loop also stops at the first error, and
  // leaves by its condition rather than by a return so that the list is freed on that path too.
  for (const struct if_nameindex* entry = names; entry->if_index != 0 && result; ++entry) {
    if (std::string_view(entry->if_name) == "lo") continue;
    std::expected<short, SystemError> flags = interface_flags(fd, entry->if_name);
    if (!flags) {
      result = std::unexpected(flags.error());
    } else if (*flags & IFF_UP) {
      // Number 0 marks an error that no system call reported, so SystemTest::SetUp cannot take it
      // for EPERM and skip the test.
      result = std::unexpected(
          SystemError{0, fmt::format("interface {} is up in the new namespace", entry->if_name)});
    }
  }
  if_freenameindex(names);
  return result;
}

std::string make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pellory-system-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards. An
  // empty result means failure, and the callers then read the reason from errno.
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

bool write_script(const std::string& path, std::string_view script) {
  {
    // The inner block closes the stream before the script can be run: Linux refuses to execute a
    // file that is still open for writing (ETXTBSY).
    std::ofstream file(path);
    file << script;
    if (!file) return false;
  }
  return chmod(path.c_str(), 0755) == 0;
}

// The whole lines of a file that another process may still be writing.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream file(path);
  std::string text{std::istreambuf_iterator<char>(file), {}};
  std::vector<std::string> lines;
  // Text after the last newline is dropped, so "a\nb" gives just "a". A file that does not exist
  // yet reads as no lines.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// The record of a stand-in's calls: per call its argument count, then each
// argument on a line of its own. A call still being written is left out.
std::vector<std::vector<std::string>> read_calls(const std::string& path) {
  std::vector<std::string> lines = read_lines(path);
  std::vector<std::vector<std::string>> calls;
  for (std::size_t at = 0; at < lines.size();) {
    std::size_t count = static_cast<std::size_t>(std::atoi(lines[at].c_str()));
    if (at + 1 + count > lines.size()) break;
    calls.emplace_back(lines.begin() + at + 1, lines.begin() + at + 1 + count);
    at += 1 + count;
  }
  return calls;
}

std::vector<std::string> child_environment(const std::string& dir, const ToolOptions& options) {
  // Without a stand-in, PATH holds only the empty directory, so an xdg-open
  // installed on the machine cannot be found either.
  std::string system_path = "/usr/local/bin:/usr/bin:/bin";
  std::string path = options.opener == Opener::Missing     ? dir
                     : options.opener == Opener::Installed ? system_path
                                                           : dir + ":" + system_path;
  // The notifier directory goes in front of whichever path was chosen, so the recording
  // notify-send is found before an installed one. With Opener::Missing no system directory is left
  // on the path, which is why the notifier script sets a PATH of its own to find readlink.
  if (options.notifier == Notifier::Recording) path = dir + "/notifier:" + path;
  // The script tests the delay and the noise with -n, so an empty value turns that step off. A
  // delay count of 250 becomes STANDIN_DELAY=0.250, in the seconds that sleep expects.
  std::vector<std::string> environment = {
      "PATH=" + path,
      "NOTIFIER_RECORD=" + dir + "/notifier/calls",
      "LC_ALL=C",
      "STANDIN_RECORD=" + dir + "/calls",
      "STANDIN_FINISHED=" + dir + "/finished",
      fmt::format("STANDIN_EXIT={}", options.opener_exit_status),
      "STANDIN_STDERR=" + options.opener_stderr,
      options.opener_delay.count() > 0
          ? fmt::format("STANDIN_DELAY={:.3f}", options.opener_delay.count() / 1000.0)
          : std::string("STANDIN_DELAY="),
      options.opener_noise > 0 ? fmt::format("STANDIN_NOISE={}", options.opener_noise)
                               : std::string("STANDIN_NOISE="),
  };
  environment.insert(environment.end(), options.environment.begin(), options.environment.end());
  // A sanitizer build of the program reports as the test run asks it to.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name))
      environment.push_back(fmt::format("{}={}", name, value));
  }
  return environment;
}

// Another user cannot reach the build tree when it lies in root's home, so
// a run as another user starts a copy in the test's own directory.
std::string program_for(const std::string& dir, const ToolOptions& options) {
  // Only a run with max_tasks changes its user, so the other runs start the built program in
  // place.
  if (!options.max_tasks) return PELLORY_CONNECT_PATH;
  std::string copy = dir + "/pellory-connect";
  std::error_code error;
  std::filesystem::copy_file(PELLORY_CONNECT_PATH, copy, error);
  // mkdtemp creates the directory with mode 0700, so it must be opened up as well as the copy, or
  // the other user could not reach the file. An empty result tells the constructor that copying
  // failed.
  if (error || chmod(dir.c_str(), 0755) != 0 || chmod(copy.c_str(), 0755) != 0) return {};
  return copy;
}

// Binds each source over its target in a mount namespace of the caller's
// own. In a chroot "/" is no mount point and cannot be made private; the
// binds are then made only when no mount propagates anyway.
bool bind_privately(const std::vector<FileBinding>& files, bool no_shared_mounts) {
  // The order is essential: first a separate mount namespace, then private propagation, then the
  // binds. Were propagation still shared, the binds would also appear in the namespace the test
  // runner uses.
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 && !no_shared_mounts)
    return false;
  for (const FileBinding& file : files)
    if (mount(file.source.c_str(), file.target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  return true;
}

// Runs in the forked child: only system calls until exec.
[[noreturn]] void exec_program(pid_t parent, int stdout_fd, int stderr_fd,
                               const ToolOptions& options, const std::vector<FileBinding>& bindings,
                               bool no_shared_mounts, char* program, char* const* envp) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal is sent only for a parent that dies after the prctl. If it died earlier, the
  // child already has another parent, which this comparison with the PID taken before the fork
  // detects.
  if (getppid() != parent) _exit(126);
  // A process group of its own, as a shell gives each job, holds the
  // program and whatever it starts.
  if (setpgid(0, 0) != 0) _exit(126);
  // Standard input is an empty source, so the program cannot read from the test runner's terminal.
  // The copies that dup2 makes do not carry close-on-exec and thus survive the execve, unlike the
  // pipe ends they come from.
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(stdout_fd, 1) < 0 || dup2(stderr_fd, 2) < 0)
    _exit(126);
  // What the test runner left open must not look like the program's own.
  close_range(3, ~0U, 0);
  // This has to follow the dup2 calls, which would otherwise open 0 and 2 again.
  if (options.closed_input_and_error && (close(0) != 0 || close(2) != 0)) _exit(126);
  // Mounting needs privileges that the change of user below gives up, so the binds are made first.
  if (!bindings.empty() && !bind_privately(bindings, no_shared_mounts)) _exit(126);
  if (options.max_open_files) {
    // Soft and hard limit are equal, so the program cannot raise its own limit without privileges.
    rlimit limit{*options.max_open_files, *options.max_open_files};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
  }
  if (options.max_tasks) {
    // The limit does not bind root, and it counts every task of the user,
    // so each run gets a user ID that nothing else runs as.
    rlimit limit{*options.max_tasks, *options.max_tasks};
    // Process 123456, for example, runs as user 200000 + 23456 = 223456. The groups are changed
    // before the user, since after setresuid the process may no longer change them.
    uid_t uid = 200000 + static_cast<uid_t>(getpid() % 100000);
    if (setrlimit(RLIMIT_NPROC, &limit) != 0 || setgroups(0, nullptr) != 0 ||
        setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
      _exit(126);
  }
  char* const argv[] = {program, nullptr};
  execve(program, argv, envp);
  // Reached only when execve fails. Status 127 thus tells a program that could not be started from
  // a failed preparation step, which ends with 126.
  _exit(127);
}

// Keeps the end of the text, where the output nearest to a failure stands. The three dots come on
// top of count.
std::string last_chars(const std::string& text, std::size_t count) {
  if (text.size() <= count) return text;
  return "..." + text.substr(text.size() - count);
}

bool matches(std::string_view line, std::string_view text, Match match) {
  return match == Match::Exact ? line == text : line.starts_with(text);
}

}  // namespace

bool any_shared_mount() {
  std::ifstream mounts{"/proc/self/mountinfo"};
  std::string line;
  // Mounts that propagate carry a "shared:N" field in mountinfo. The constructor calls this before
  // the fork, because reading a stream is not among the bare system calls allowed in the child.
  while (std::getline(mounts, line))
    if (line.find(" shared:") != std::string::npos) return true;
  return false;
}

//--- namespace -------------------------------------------------------------

std::expected<void, SystemError> enter_network_namespace() {
  // unshare moves only the calling thread, and a child forked from that thread inherits the new
  // namespace. Each successful call makes another fresh namespace, so ports and sockets of an
  // earlier test do not carry over.
  if (unshare(CLONE_NEWNET) != 0) return std::unexpected(last_error("unshare(CLONE_NEWNET)"));
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error("socket"));
  std::expected<void, SystemError> result = bring_loopback_up(fd);
  if (result) result = check_only_loopback_up(fd);
  close(fd);
  // The flag becomes true only when loopback is up and no other interface is. If either step fails
  // after the unshare, it is false and Tool refuses to start the program.
  in_private_namespace = result.has_value();
  return result;
}

//--- the program -----------------------------------------------------------

Tool::Tool(const ToolOptions& options) {
  if (!in_private_namespace) {
    ADD_FAILURE() << "refusing to run the program outside a private network namespace";
    return;
  }
  dir_ = make_temp_dir();
  if (dir_.empty()) {
    ADD_FAILURE() << "mkdtemp: " << os_error_text(errno);
    return;
  }
  if (options.opener == Opener::Recording && !write_script(dir_ + "/xdg-open", OPENER_SCRIPT)) {
    ADD_FAILURE() << "cannot write the stand-in opener in " << dir_;
    return;
  }
  std::error_code error;
  if (options.notifier == Notifier::Recording &&
      (!std::filesystem::create_directory(dir_ + "/notifier", error) ||
       !write_script(dir_ + "/notifier/notify-send", NOTIFIER_SCRIPT))) {
    ADD_FAILURE() << "cannot write the stand-in notify-send in " << dir_;
    return;
  }
  std::string program = program_for(dir_, options);
  if (program.empty()) {
    ADD_FAILURE() << "cannot copy the program into " << dir_;
    return;
  }
  // Both vectors are filled before the fork, since the child must not allocate. envp holds
  // pointers into the strings of environment, which must therefore not change from here on.
  std::vector<std::string> environment = child_environment(dir_, options);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile. A stray copy of
  // a write end would keep the pipe from ever reporting its end.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << os_error_text(errno);
    return;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << os_error_text(errno);
    close(out_pipe[0]);
    close(out_pipe[1]);
    return;
  }
  pid_t parent = getpid();
  std::vector<FileBinding> bindings = options.bound_files;
  // Binding /dev/null over a file makes it read as empty for the program, while the file on disk
  // stays as it is.
  if (options.emptied_file) bindings.push_back({"/dev/null", *options.emptied_file});
  bool no_shared_mounts = !bindings.empty() && !any_shared_mount();
  pid_ = fork();
  if (pid_ == 0)
    exec_program(parent, out_pipe[1], err_pipe[1], options, bindings, no_shared_mounts, program.data(),
                 envp.data());
  // The parent must give up its write ends, or read_output would not see the end of the output
  // once the program and its children are gone.
  close(out_pipe[1]);
  close(err_pipe[1]);
  stdout_fd_ = out_pipe[0];
  stderr_fd_ = err_pipe[0];
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << os_error_text(errno);
    return;
  }
  // Set from both sides, so that it holds before either goes on.
  setpgid(pid_, pid_);
  // The reader starts last, when both descriptors are set, and after the fork. It uses members of
  // this object, so the destructor joins it before they go away.
  reader_ = std::thread([this] { read_output(); });
}

Tool::~Tool() {
  // The processes are killed first, so that they stop writing to the pipes and the directory. The
  // reader is joined before its descriptors are closed; otherwise it could poll a number that has
  // since been given to another file. The directory goes last.
  stop();
  stop_all();
  stop_reading_ = true;
  if (reader_.joinable()) reader_.join();
  if (stdout_fd_ >= 0) close(stdout_fd_);
  if (stderr_fd_ >= 0) close(stderr_fd_);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// Reads both pipes until both end or the destructor asks to stop; polls in
// short steps so that a grandchild holding a pipe open cannot hang it.
void Tool::read_output() {
  std::string partial;
  bool out_open = true;
  bool err_open = true;
  while ((out_open || err_open) && !stop_reading_) {
    // poll ignores an entry with a negative descriptor and leaves its revents at 0, so a pipe that
    // has ended is passed over without moving the other one's index.
    pollfd fds[2] = {{out_open ? stdout_fd_ : -1, POLLIN, 0},
                     {err_open ? stderr_fd_ : -1, POLLIN, 0}};
    // The 100 ms limit bounds how long the thread takes to notice stop_reading_ when no output
    // arrives.
    if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also sets revents. The read then returns 0, and this is how the end
      // of a pipe is found.
      if (fds[i].revents == 0) continue;
      ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      // The lock is taken after the read, so tests looking at the buffers do not wait for the
      // pipe.
      std::lock_guard lock(mutex_);
      if (count <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else if (i == 1) {
        stderr_.append(buffer, count);
      } else {
        stdout_.append(buffer, count);
        partial.append(buffer, count);
        // Only finished lines reach lines_. Reading "ab\ncd" stores "ab" and keeps "cd" in partial
        // until its newline comes; an unfinished last line is visible through output() alone.
        for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
          lines_.push_back(partial.substr(0, end));
          partial.erase(0, end + 1);
        }
      }
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  // Set on every way out of the loop, so that waiting methods return at once instead of sitting
  // out their timeout.
  output_ended_ = true;
  changed_.notify_all();
}

std::optional<std::string> Tool::wait_for_line(std::string_view text, Duration timeout,
                                               Match match) {
  std::unique_lock lock(mutex_);
  // The search starts at the first line, so a line printed before the call counts as well. checked
  // keeps its value between wake-ups, so each line is compared once. The match is copied, because
  // the reader may move the strings when lines_ grows after the lock is released.
  std::size_t checked = 0;
  std::optional<std::string> found;
  changed_.wait_until(lock, Clock::now() + timeout, [&] {
    for (; checked < lines_.size(); ++checked) {
      if (matches(lines_[checked], text, match)) {
        found = lines_[checked];
        return true;
      }
    }
    return output_ended_;
  });
  if (!found) {
    // transcript() locks mutex_ itself, so the lock must be released before the message is built.
    lock.unlock();
    ADD_FAILURE() << "no log line " << (match == Match::Exact ? "equal to" : "starting with")
                  << " \"" << text << "\" within " << timeout.count() << " ms\n"
                  << transcript();
  }
  return found;
}

bool Tool::wait_for_lines(std::string_view text, std::size_t count, Duration timeout,
                          Match match) {
  std::unique_lock lock(mutex_);
  std::size_t checked = 0;
  std::size_t seen = 0;
  bool enough = changed_.wait_until(lock, Clock::now() + timeout, [&] {
    // Each match adds 1 to seen, and lines that arrived before the call are included. When the
    // output ends the wait stops early, and the test of seen after it then decides.
    for (; checked < lines_.size(); ++checked) seen += matches(lines_[checked], text, match);
    return seen >= count || output_ended_;
  }) && seen >= count;
  if (!enough) {
    lock.unlock();
    ADD_FAILURE() << seen << " of " << count << " log lines "
                  << (match == Match::Exact ? "equal to" : "starting with") << " \"" << text
                  << "\" within " << timeout.count() << " ms\n"
                  << transcript();
  }
  return enough;
}

std::optional<std::uint16_t> Tool::wait_for_port(Duration timeout) {
  constexpr std::string_view prefix = "[INFO] Starting server on port ";
  std::optional<std::string> line = wait_for_line(prefix, timeout, Match::Prefix);
  if (!line) return std::nullopt;
  std::string_view digits = std::string_view(*line).substr(prefix.size());
  unsigned port = 0;
  for (char c : digits) {
    // Testing port before each new digit keeps the multiplication from overflowing: at most 65535
    // * 10 + 9 = 655359 is reached. A value such as 70000 passes all its digits here and is caught
    // by the test after the loop.
    if (c < '0' || c > '9' || port > 65535) {
      ADD_FAILURE() << "not a port: " << *line;
      return std::nullopt;
    }
    port = port * 10 + (c - '0');
  }
  if (digits.empty() || port > 65535) {
    ADD_FAILURE() << "not a port: " << *line;
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

std::vector<std::string> Tool::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t Tool::count_lines(std::string_view text, Match match) const {
  std::lock_guard lock(mutex_);
  return std::ranges::count_if(lines_, [&](const std::string& line) { return matches(line, text, match); });
}

std::string Tool::output() const {
  std::lock_guard lock(mutex_);
  return stdout_;
}

std::string Tool::error_output() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

bool Tool::running() {
  // A child can be reaped only once, so its status is kept and later calls answer from it. Asking
  // again with waitpid would fail, and the kernel may have reused the PID.
  if (pid_ <= 0 || wait_status_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    wait_status_ = status;
    return false;
  }
  return true;
}

void Tool::stop() {
  if (pid_ <= 0 || wait_status_) return;
  // Until it is reaped, the child keeps its PID even if it has already ended, so the signal cannot
  // hit an unrelated process. The waitpid that follows blocks until the kill has taken effect.
  kill(pid_, SIGKILL);
  int status = 0;
  if (waitpid(pid_, &status, 0) == pid_) wait_status_ = status;
}

void Tool::stop_all() {
  stop();
  // The group outlives its leader while a member runs, and its ID is not
  // given to another process meanwhile.
  if (pid_ > 0) kill(-pid_, SIGKILL);
}

std::optional<int> Tool::wait_exit(Duration timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  while (running() && Clock::now() < deadline) std::this_thread::sleep_for(Duration{10});
  if (!wait_status_) {
    ADD_FAILURE() << "the program did not end within " << timeout.count() << " ms\n"
                  << transcript();
    return std::nullopt;
  }
  // The last lines may still be in the pipe after the process has gone.
  std::unique_lock lock(mutex_);
  // The wait is bounded, because a process the program started may hold the pipe open much longer.
  // Whether the output has ended is not reported; the exit status is returned either way.
  changed_.wait_for(lock, Duration{2000}, [&] { return output_ended_; });
  // This is the raw status from waitpid, to be taken apart with WIFEXITED, WEXITSTATUS and the
  // like: an exit with 3 appears as 768.
  return wait_status_;
}

std::vector<std::vector<std::string>> Tool::opener_calls() const {
  return read_calls(dir_ + "/calls");
}

std::vector<std::string> Tool::opener_descriptors() const {
  return read_lines(dir_ + "/calls.fds");
}

std::vector<std::vector<std::string>> Tool::notifier_calls(std::size_t count,
                                                           Duration timeout) const {
  Clock::time_point deadline = Clock::now() + timeout;
  std::vector<std::vector<std::string>> calls = read_calls(dir_ + "/notifier/calls");
  // Running out of time is not a failure here. The caller gets what has been recorded so far,
  // which may be fewer calls than count, or more. With a count of 0 the record is read once,
  // without waiting.
  while (calls.size() < count && Clock::now() < deadline) {
    std::this_thread::sleep_for(Duration{20});
    calls = read_calls(dir_ + "/notifier/calls");
  }
  return calls;
}

std::vector<std::string> Tool::notifier_descriptors() const {
  return read_lines(dir_ + "/notifier/calls.fds");
}

std::string Tool::descriptor_target(int fd) const {
  std::error_code ignored;
  // Gives the text of the link, such as a path or "pipe:[4711]", and an empty string when the
  // descriptor is closed or the process is gone.
  return std::filesystem::read_symlink(fmt::format("/proc/{}/fd/{}", pid_, fd), ignored).string();
}

std::vector<std::string> Tool::group_commands() const {
  std::vector<std::string> commands;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::string name = entry.path().filename().string();
    // Entries that are not processes are skipped, and so is the program itself: only the other
    // members of its group are listed.
    if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == pid_)
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may vanish between the directory listing and this read, and is then left out.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp ...; the command name may hold spaces.
    std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // Parsing goes on after the last parenthesis, since the name may contain some itself. From
    // "412 (my (x) sh) S 400 398" come the name "my (x) sh", state S, parent 400 and group 398.
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0, group = 0;
    if (rest >> state >> parent >> group && group == pid_)
      commands.push_back(line.substr(open + 1, close - open - 1));
  }
  return commands;
}

std::optional<pid_t> Tool::opener_pid() const {
  std::ifstream record(dir_ + "/calls.pid");
  pid_t pid = 0;
  // A record that is missing or still empty means that no opener has started yet.
  if (!(record >> pid) || pid <= 0) return std::nullopt;
  return pid;
}

std::string Tool::memory_map() const {
  std::ifstream maps(fmt::format("/proc/{}/maps", pid_));
  std::ostringstream text;
  text << maps.rdbuf();
  return text.str();
}

std::uintmax_t Tool::peak_memory_bytes() const {
  std::ifstream status(fmt::format("/proc/{}/status", pid_));
  std::string line;
  // The kernel gives this peak in kB: "VmHWM: 5120 kB" becomes 5120 * 1024 = 5242880. Conversion
  // stops at the blank before the unit. A process that has ended has no such line, so ask while it
  // runs; the result is 0 otherwise.
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

bool Tool::opener_finished() const { return std::filesystem::exists(dir_ + "/finished"); }

std::string Tool::transcript() const {
  // Callers must not hold mutex_ when they ask for this text.
  std::lock_guard lock(mutex_);
  return fmt::format("--- standard output:\n{}\n--- standard error:\n{}\n---",
                     last_chars(stdout_, 6000), last_chars(stderr_, 3000));
}

//--- fixture ---------------------------------------------------------------

void SystemTest::SetUp() {
  std::expected<void, SystemError> entered = enter_network_namespace();
  // Only a lack of permission skips the test. Other errors fail it, so that a broken setup does
  // not pass unnoticed as a skip.
  if (!entered && entered.error().number == EPERM) {
    GTEST_SKIP() << "needs root to create a network namespace (unshare CLONE_NEWNET): "
                 << entered.error().text;
  }
  ASSERT_TRUE(entered) << entered.error().text;
}

// Destroys the tools here, which ends their processes before the next test begins.
void SystemTest::TearDown() { tools_.clear(); }

Tool& SystemTest::start_tool(const ToolOptions& options) {
  // The vector holds pointers, so the returned reference stays valid when further tools are added.
  // It ends with TearDown.
  return *tools_.emplace_back(std::make_unique<Tool>(options));
}

void ServingTest::SetUp() {
  SystemTest::SetUp();
  // A skip or a fatal assertion in the base method returns from that method alone, so it has to be
  // checked here before a program is started.
  if (IsSkipped() || HasFatalFailure()) return;
  tool = &start_tool();
  std::optional<std::uint16_t> started = tool->wait_for_port();
  ASSERT_TRUE(started);
  port = *started;
}

//--- helpers ---------------------------------------------------------------

PortBlocker::PortBlocker(std::uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Lets the test take a port that an earlier run left in TIME_WAIT; the
  // program still cannot bind it while this socket listens.
  int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd_, 1) != 0) {
    // fd_ is -1 after any failure, and the destructor then has nothing to close.
    close(fd_);
    fd_ = -1;
  }
}

PortBlocker::~PortBlocker() {
  if (fd_ >= 0) close(fd_);
}

// The source is left with -1, so that just one of the two objects closes the socket and the port
// stays taken across a move.
PortBlocker::PortBlocker(PortBlocker&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ProcessState process_state(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return ProcessState::Gone;
  // The state letter follows the command name, which is in parentheses.
  std::size_t end = line.rfind(')');
  // In "412 (sh) S 400" the state stands two characters after the parenthesis. A line too short
  // for that counts as ended. So does a zombie (Z), which has stopped running though nobody has
  // reaped it yet.
  char state = end != std::string::npos && end + 2 < line.size() ? line[end + 2] : 'X';
  return state == 'Z' || state == 'X' ? ProcessState::Ended : ProcessState::Running;
}

bool wait_until_ended(pid_t pid, Duration timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  while (process_state(pid) == ProcessState::Running && Clock::now() < deadline)
    std::this_thread::sleep_for(Duration{10});
  // The state is read once more, so a process that ends right at the deadline still counts as
  // ended.
  return process_state(pid) != ProcessState::Running;
}

std::optional<std::string> wait_for_first_line(const std::string& path, Duration timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  // The file is read at least once, even with a timeout of zero. A first line without its newline
  // may still be growing and does not count; an empty first line gives an empty string, not
  // nullopt.
  do {
    std::ifstream file(path);
    std::string text{std::istreambuf_iterator<char>(file), {}};
    if (std::size_t end = text.find('\n'); end != std::string::npos) return text.substr(0, end);
    std::this_thread::sleep_for(Duration{20});
  } while (Clock::now() < deadline);
  return std::nullopt;
}

//--- desktop settings ------------------------------------------------------

std::expected<std::unique_ptr<DesktopHome>, std::string> DesktopHome::create(
    std::string_view browser_script) {
  auto home = make();
  if (!home) return home;
  std::string browser = (*home)->dir_ + "/browser";
  // The script has to be in place and executable before make_default registers the entry whose
  // Exec line names it. A script that could not be created shows up as a failing chmod below.
  std::ofstream(browser) << browser_script;
  std::ofstream((*home)->dir_ + "/data/applications/" + std::string(DESKTOP_ENTRY))
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser
      << " %u\nMimeType=x-scheme-handler/http;\n";
  if (chmod(browser.c_str(), 0755) != 0)
    return std::unexpected("cannot write the desktop settings in " + (*home)->dir_);
  return make_default(std::move(*home), DESKTOP_ENTRY);
}

std::expected<std::unique_ptr<DesktopHome>, std::string> DesktopHome::with_default(
    std::string_view desktop_entry) {
  auto home = make();
  if (!home) return home;
  return make_default(std::move(*home), desktop_entry);
}

std::expected<std::unique_ptr<DesktopHome>, std::string> DesktopHome::make() {
  // The object owns its directory from the start, so on each early return the destructor removes
  // whatever has been made so far.
  std::unique_ptr<DesktopHome> home(new DesktopHome);
  home->dir_ = make_temp_dir();
  if (home->dir_.empty()) return std::unexpected("mkdtemp: " + os_error_text(errno));
  std::error_code error;
  for (const char* sub : {"/home", "/config", "/data/applications"}) {
    if (!std::filesystem::create_directories(home->dir_ + sub, error))
      return std::unexpected("cannot create " + home->dir_ + sub);
  }
  return home;
}

// xdg-mime writes the choice into XDG_CONFIG_HOME's mimeapps.list.
std::expected<std::unique_ptr<DesktopHome>, std::string> DesktopHome::make_default(
    std::unique_ptr<DesktopHome> home, std::string_view desktop_entry) {
  std::string settings;
  for (const std::string& entry : home->environment()) settings += entry + " ";
  // env -i clears the inherited environment, so xdg-mime sees only the settings of this home and
  // leaves those of the user running the tests alone. The values reach the shell unquoted, so the
  // directory and the entry name must hold no blanks or shell characters.
  std::string command = fmt::format(
      "env -i PATH=/usr/bin:/bin {}xdg-mime default {} x-scheme-handler/http", settings,
      desktop_entry);
  if (std::system(command.c_str()) != 0) return std::unexpected("failed: " + command);
  return home;
}

DesktopHome::~DesktopHome() {
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::string> DesktopHome::environment() const {
  // make_default passes this same list to xdg-mime, so a program started with it finds the default
  // chosen there.
  return {"HOME=" + home(), "XDG_DATA_HOME=" + dir_ + "/data",
          "XDG_CONFIG_HOME=" + dir_ + "/config"};
}

::testing::AssertionResult cap_tcp_buffers() {
  // Network settings are those of the namespace of the thread that opens them.
  for (const char* name : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
    // The temporary stream is closed at the end of this statement, so the kernel has the values
    // before they are read back. Reading back is what detects a refused write; the kernel
    // separates the numbers with tabs, hence the different text below. Call this after entering
    // the private namespace, as it changes the settings of the current one.
    std::ofstream(name) << "4096 16384 65536\n";
    std::string read_back;
    std::getline(std::ifstream(name), read_back);
    if (read_back != "4096\t16384\t65536")
      return ::testing::AssertionFailure() << name << " is " << read_back;
  }
  return ::testing::AssertionSuccess();
}

namespace {

// IPv4 TCP sockets of this namespace on the local port, in the state that
// the kernel's table writes as this code.
int count_tcp_sockets(std::uint16_t local_port, std::string_view state_code) {
  // The thread's own view: /proc/self/net would show the namespace of the
  // main thread, which need not be the one this test entered.
  std::ifstream table("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(table, line);  // column titles
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    std::size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    // Addresses are in hexadecimal: "0100007F:1F90" is port 8080 on 127.0.0.1. Only the local
    // column is compared, so of a loopback connection to this port the client's end, whose own
    // port differs, is not counted.
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == local_port && state == state_code)
      ++count;
  }
  return count;
}

}  // namespace

// The table writes the kernel's TCP state number as two hexadecimal digits, so the code is
// compared as text, leading zero included.
int count_time_wait(std::uint16_t local_port) { return count_tcp_sockets(local_port, "06"); }

int count_established(std::uint16_t local_port) { return count_tcp_sockets(local_port, "01"); }

}  // namespace pellory
