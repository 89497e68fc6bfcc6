#include "common/log.hpp"

#include <cerrno>
#include <mutex>
#include <string>
#include <unistd.h>

namespace pellory {

void log_line(std::string_view tag, std::string_view text) {
  std::string line;
  line.reserve(tag.size() + text.size() + 1);
  line.append(tag).append(text).push_back('\n');

  static std::mutex mutex;
  std::lock_guard lock{mutex};
  std::string_view rest{line};
  while (!rest.empty()) {
    ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    // A closed or full standard output loses the line; the tool goes on.
    if (written <= 0) return;
    rest.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace pellory
