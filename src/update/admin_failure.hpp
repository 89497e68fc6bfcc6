#pragma once
// Failures of the exchanges with a device's admin interface, and the text
// that describes them: kind, " for url (...)", ": " cause.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pellory {

struct AdminFailure {
  // Absent only when the device refused the login through its failure marker.
  std::optional<std::string> description;
};

inline constexpr std::string_view BUILDER_ERROR = "builder error";
inline constexpr std::string_view SENDING_ERROR = "error sending request";
inline constexpr std::string_view BODY_ERROR = "request or response body error";
inline constexpr std::string_view DECODING_ERROR = "error decoding response body";
inline constexpr std::string_view REDIRECT_ERROR = "error following redirect";
inline constexpr std::string_view TIMED_OUT = "operation timed out";

// Pieces of a description that come from the device (a URL, a JSON key or
// number in a cause) are cut to this many bytes and marked with
// DEVICE_TEXT_MARK, so that a description stays below about a kilobyte and
// the page's redirect that carries it (form encoding makes up to three
// bytes of each) stays far inside what an HTTP head may hold.
inline constexpr std::size_t DEVICE_TEXT_LIMIT = 256;
inline constexpr std::string_view DEVICE_TEXT_MARK = "\u2026";  // …

// text, or its first DEVICE_TEXT_LIMIT bytes (not splitting a UTF-8
// sequence) followed by DEVICE_TEXT_MARK.
std::string device_text(std::string_view text);

// kind + " for url (" + url + ")" + ": " + cause; an empty url or cause is
// left out with its joining text. The url is cut by device_text, the cause
// to twice that, as both may carry what a device sent.
AdminFailure admin_failure(std::string_view kind, std::string_view url, std::string_view cause);

// A final status from 400 to 599: "HTTP status client error (401
// Unauthorized) for url (...)", or "server error" for 500-599.
AdminFailure status_failure(int status, std::string_view url);

// The status with its standard reason phrase, "401 Unauthorized", or
// "<unknown status code>" in place of a phrase the status does not have.
std::string status_text(int status);

}  // namespace pellory
