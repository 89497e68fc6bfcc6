#include "main/desktop_notice.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <system_error>
#include <thread>

#include "main/helper_process.hpp"

namespace pellory {

namespace {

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
  // Started only on a failure, so a normal start costs nothing of it. Its
  // standard streams are /dev/null, so that its complaints (no session bus,
  // no notification service) do not reach the session's log.
  auto pid = start_helper({"notify-send", "--app-name=Pellory Connect", "--icon=pellory-connect",
                           "Pellory Connect could not open the browser", body},
                          {});
  if (pid) reap_later(*pid);
}

}  // namespace pellory
