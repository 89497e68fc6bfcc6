#pragma once
// Showing a URL in the user's default browser.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace pellory {

// Longest wait for the URL opener. A failing xdg-open and a desktop's own
// helper (gio open on GNOME) end within a fraction of it; on a desktop
// without one, xdg-open runs the browser itself and ends only with it.
inline constexpr std::chrono::milliseconds OPENER_WAIT{2000};

// Takes the failure of an opener that ended after the wait, on the
// thread that watched it.
using LateFailure = std::function<void(const std::string& failure)>;

// An opener that outlived the wait, watched by a thread of its own: when
// the opener ends, the thread reaps it and hands a failure to the
// LateFailure. Dropping the watch ends the thread at once; an opener still
// running then is left running.
class OpenerWatch {
 public:
  struct Watched;  // what the thread works on, defined beside it
  OpenerWatch(std::unique_ptr<Watched> watched, std::thread thread);
  OpenerWatch(OpenerWatch&&) noexcept = default;
  OpenerWatch& operator=(OpenerWatch&&) = delete;
  ~OpenerWatch();

 private:
  std::unique_ptr<Watched> watched_;
  std::thread thread_;
};

// How open_browser waits for the opener: at most `limit`, learning of its
// end from a pidfd, or, without one (old kernels, some sandboxes, or a test
// that asks), by looking with waitpid every few milliseconds.
struct OpenerWait {
  std::chrono::milliseconds limit = OPENER_WAIT;
  bool pidfd = true;
};

// Runs xdg-open from PATH with the URL as its one argument and waits for it
// at most wait.limit. The opener gets standard input and output on
// /dev/null, its error output through a pipe of which the first 4 KiB are
// kept, and no other descriptor. The error says why it failed by then,
// with that error output; a watch comes back when it still runs, nothing
// when it has succeeded.
std::expected<std::optional<OpenerWatch>, std::string> open_browser(const std::string& url,
                                                                    LateFailure late_failure,
                                                                    OpenerWait wait = {});

}  // namespace pellory
