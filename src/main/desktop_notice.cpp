#include "main/desktop_notice.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <system_error>
#include <thread>

extern char** environ;

namespace pellory {

namespace {

// notify-send is spawned only on a failure, so a normal start costs nothing
// of it. It gets no descriptor of the tool's: standard input, output and
// error on /dev/null, so that its complaints (no session bus, no
// notification service) do not reach the session's log either.
std::optional<pid_t> spawn_notifier(const std::string& summary, const std::string& body) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::string program = "notify-send";
  std::string app_name = "--app-name=Pellory Connect";
  std::string icon = "--icon=pellory-connect";
  char* argv[] = {program.data(), app_name.data(), icon.data(), const_cast<char*>(summary.c_str()),
                  const_cast<char*>(body.c_str()), nullptr};
  pid_t pid = -1;
  int failure = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failure != 0) return std::nullopt;
  return pid;
}

// Waiting would hold up the caller for as long as the notification service
// takes to answer (D-Bus allows it 25 s), so a thread of its own reaps it.
// Without a thread it stays a zombie until the tool ends.
void reap_later(pid_t pid) {
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

void notify_browser_failure(const std::string& url, std::chrono::seconds wait) {
  std::string body = fmt::format(
      "Open {} in your browser. Pellory Connect waits {} seconds for it, then ends.", url,
      wait.count());
  auto pid = spawn_notifier("Pellory Connect could not open the browser", body);
  if (pid) reap_later(*pid);
}

}  // namespace pellory
