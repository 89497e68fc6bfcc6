/*
 * Runs the helper programs as child processes, each owned by an object whose destructor kills and
 * reaps it. Both start paths create that object before forking, so an early error return cleans up
 * whatever already exists. The parent then blocks until the child reports where it can be reached:
 * a display number through a pipe, or a bus address through a file. The bus also keeps its
 * configuration and the program's captured output in a temporary directory, which the later
 * queries read and the destructor removes.
 */
#include "desktop_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <thread>

#include "common/unique_fd.hpp"
#include "harness.hpp"

extern char** environ;

namespace pellory {

//--- X server --------------------------------------------------------------

// Xvfb started beside others on a machine where none ran before may end at
// once (while they make /tmp/.X11-unix); another try then finds it made.
std::expected<std::unique_ptr<XServer>, std::string> XServer::start() {
  auto server = start_once();
  // At most three attempts; the error of the last one is what the caller sees.
  for (int tries = 1; !server && tries < 3; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    server = start_once();
  }
  return server;
}

std::expected<std::unique_ptr<XServer>, std::string> XServer::start_once() {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the program; the copy that dup2 makes on descriptor
  // 3 does not inherit the flag.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected("pipe2 failed");
  std::unique_ptr<XServer> server(new XServer);
  pid_t parent = getpid();
  server->pid_ = fork();
  if (server->pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal is not sent for a parent that ended before prctl ran, so a changed parent
    // PID ends the child here.
    if (getppid() != parent) _exit(126);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    // Xvfb picks a free display and writes its number to descriptor 3.
    dup2(pipe_fds[1], 3);
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x800x24",
           nullptr);
    _exit(127);
  }
  // With the parent's write end closed, an Xvfb that exits early gives end of file at once instead
  // of a ten-second wait.
  close(pipe_fds[1]);
  UniqueFd reading{pipe_fds[0]};
  if (server->pid_ < 0) return std::unexpected("fork failed");
  std::string number;
  pollfd ready{reading.get(), POLLIN, 0};
  char buffer[16];
  // The number may come in pieces, so reading goes on until the newline. The ten seconds apply to
  // each poll, not to the whole loop.
  while (number.find('\n') == std::string::npos && poll(&ready, 1, 10000) > 0) {
    ssize_t count = read(reading.get(), buffer, sizeof buffer);
    if (count <= 0) break;
    number.append(buffer, count);
  }
  if (number.find('\n') == std::string::npos) return std::unexpected("Xvfb gave no display number");
  // Output "99\n" becomes display ":99".
  server->display_ = fmt::format(":{}", number.substr(0, number.find('\n')));
  return server;
}

XServer::~XServer() {
  // A PID of -1 or 0 must not reach kill, which would signal many processes instead of one.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

//--- session bus -----------------------------------------------------------

namespace {

// A session bus on a socket in dir, open to every client of this user, and
// no service directory: nothing is started on demand.
constexpr std::string_view BUS_CONFIGURATION = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Writes the bus address into the file named first, then runs the program.
constexpr const char* NOTE_ADDRESS =
    "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\" >\"$0\"; exec \"$@\"";

}  // namespace

std::expected<std::unique_ptr<SessionBus>, std::string> SessionBus::start(
    const std::vector<std::string>& program, const std::vector<std::string>& environment) {
  std::unique_ptr<SessionBus> bus(new SessionBus);
  std::string pattern = (std::filesystem::temp_directory_path() / "pellory-bus-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return std::unexpected("mkdtemp failed");
  // Set as soon as the directory exists, so that the destructor removes it if a later step fails.
  bus->dir_ = pattern;
  std::string configuration = bus->dir_ + "/bus.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // bus reads it.
  std::ofstream(configuration) << fmt::format(BUS_CONFIGURATION, bus->dir_);

  // The shell takes the first argument after the script as $0, here the address file, and the rest
  // as "$@", the program.
  std::vector<std::string> args = {"dbus-run-session", "--config-file=" + configuration, "--",
                                   "sh", "-c", NOTE_ADDRESS, bus->dir_ + "/address"};
  args.insert(args.end(), program.begin(), program.end());
  std::vector<char*> argv;
  // These pointers refer into args, which must not change from here until the exec.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The given entries first: they win over the test's own.
  std::vector<std::string> entries = environment;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string output = bus->dir_ + "/output";
  std::string errors = bus->dir_ + "/errors";

  pid_t parent = getpid();
  bus->pid_ = fork();
  if (bus->pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    setpgid(0, 0);
    int null_fd = open("/dev/null", O_RDWR);
    int output_fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int errors_fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (null_fd < 0 || output_fd < 0 || errors_fd < 0) _exit(126);
    dup2(null_fd, 0);
    dup2(output_fd, 1);
    dup2(errors_fd, 2);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (bus->pid_ < 0) return std::unexpected("fork failed");
  // Parent and child both set the group, so it exists whichever runs first and the destructor can
  // signal it.
  setpgid(bus->pid_, bus->pid_);
  // The shell writes this file from inside the bus session, so an address there means that the bus
  // has started.
  std::optional<std::string> address =
      wait_for_first_line(bus->dir_ + "/address", std::chrono::seconds{10});
  if (!address) return std::unexpected("dbus-run-session gave no bus address");
  bus->address_ = *address;
  return bus;
}

SessionBus::~SessionBus() {
  if (pid_ > 0) {
    // The negative PID signals the whole group: dbus-run-session and the children that stayed in
    // it.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  // The directory name is empty if mkdtemp failed. The error code overload keeps a failed removal
  // from throwing out of the destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

bool SessionBus::wait_for_name(const std::string& name, std::chrono::milliseconds timeout) const {
  std::string ask = fmt::format(
      "dbus-send --bus='{}' --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:'{}' 2>/dev/null | grep -q 'boolean true'",
      address_, name);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    // The pipeline's status is that of grep, so a failed dbus-send counts as "not owned yet" and
    // is tried again. Even a zero time-out asks once.
    if (std::system(ask.c_str()) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::string SessionBus::output() const {
  // Read afresh on each call; a file that cannot be opened gives an empty string.
  std::ifstream file(dir_ + "/output");
  return {std::istreambuf_iterator<char>(file), {}};
}

std::string SessionBus::errors() const {
  std::ifstream file(dir_ + "/errors");
  return {std::istreambuf_iterator<char>(file), {}};
}

}  // namespace pellory
