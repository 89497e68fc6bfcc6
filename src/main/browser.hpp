#pragma once
// Showing a URL in the user's default browser.

#include <expected>
#include <string>

namespace pellory {

// Runs xdg-open from PATH with the URL as its one argument and waits for it
// to end. The error says why it failed, with the opener's error output.
std::expected<void, std::string> open_browser(const std::string& url);

}  // namespace pellory
