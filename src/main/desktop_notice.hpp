#pragma once
// Desktop notifications, for failures that a user who started the tool
// from the menu would otherwise not see: its log goes to no terminal.

#include <chrono>
#include <string>

namespace pellory {

// Shows that the browser could not be opened, with the address to open and
// how long the tool waits for it (`wait`), through notify-send (libnotify-bin) and
// the desktop's notification service. Returns at once; without notify-send
// or a notification service nothing is shown, and nothing is said.
void notify_browser_failure(const std::string& url, std::chrono::seconds wait);

}  // namespace pellory
