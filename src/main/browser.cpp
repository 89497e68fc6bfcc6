#include "main/browser.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "common/os_error.hpp"

extern char** environ;

namespace pellory {

namespace {

constexpr size_t ERROR_OUTPUT_LIMIT = 4096;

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

std::string read_error_output(int fd) {
  std::string output(ERROR_OUTPUT_LIMIT, '\0');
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
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int failure = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failure != 0) return std::unexpected(failure);
  return pid;
}

}  // namespace

std::expected<void, std::string> open_browser(const std::string& url) {
  // An in-memory file rather than a pipe: the browser that the opener starts
  // inherits it and may go on writing long after the opener has ended.
  int error_output = ::memfd_create("xdg-open-errors", MFD_CLOEXEC);
  if (error_output < 0) return std::unexpected("failed to run xdg-open: " + os_error_text(errno));
  auto pid = spawn_opener(url, error_output);
  if (!pid) {
    ::close(error_output);
    return std::unexpected("failed to run xdg-open: " + os_error_text(pid.error()));
  }
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string errors = read_error_output(error_output);
  ::close(error_output);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string failure = WIFEXITED(status)
                            ? fmt::format("xdg-open exited with status {}", WEXITSTATUS(status))
                            : fmt::format("xdg-open was ended by signal {}", WTERMSIG(status));
  if (!errors.empty()) failure += ": " + errors;
  return std::unexpected(failure);
}

}  // namespace pellory
