#pragma once
// Showing a URL in the user's default browser.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace pellory {

// How long start-up waits for the URL opener before the idle time starts
// to count without it. A failing xdg-open and a desktop's own helper (gio
// open on GNOME) end within a fraction of it; on a desktop without one,
// xdg-open runs the browser itself and ends only with it.
inline constexpr std::chrono::milliseconds OPENER_WAIT{2000};

// Takes the failure of the opener, on the thread that watches it.
using OpenerFailure = std::function<void(const std::string& failure)>;

// The started opener, watched by a thread of its own: when the opener
// ends, the thread reaps it and hands a failure to the OpenerFailure.
// Dropping the watch ends the thread at once; an opener still running then
// is left running.
class OpenerWatch {
 public:
  struct Watched;  // what the thread works on, defined beside it
  OpenerWatch(std::unique_ptr<Watched> watched, std::thread thread);
  OpenerWatch(OpenerWatch&&) noexcept;
  OpenerWatch& operator=(OpenerWatch&&) = delete;
  ~OpenerWatch();

  // How far the wait for the opener has come: the moment it ended, or now
  // while it runs, and never later than the wait's limit after its start.
  std::chrono::steady_clock::time_point waited_until() const;

 private:
  std::unique_ptr<Watched> watched_;
  std::thread thread_;
};

// How long the wait for the opener lasts at most (`limit`), and how the
// watch learns of the opener's end: from a pidfd, or, without one (old
// kernels, some sandboxes, or a test that asks), by looking with waitpid,
// every few milliseconds within the limit and seldom after it.
struct OpenerWait {
  std::chrono::milliseconds limit = OPENER_WAIT;
  bool pidfd = true;
};

// Runs xdg-open from PATH with the URL as its one argument and returns at
// once with a watch of it. The opener gets standard input and output on
// /dev/null, its error output through a pipe of which the first 4 KiB are
// kept for its failure, and no other descriptor. The error says why it
// could not be started.
std::expected<OpenerWatch, std::string> open_browser(const std::string& url,
                                                     OpenerFailure failure,
                                                     OpenerWait wait = {});

}  // namespace pellory
