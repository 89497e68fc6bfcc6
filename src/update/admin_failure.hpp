#pragma once
// Failures of the exchanges with a device's admin interface, and the text
// that describes them: kind, " for url (...)", ": " cause.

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

// kind + " for url (" + url + ")" + ": " + cause; an empty url or cause is
// left out with its joining text.
AdminFailure admin_failure(std::string_view kind, std::string_view url, std::string_view cause);

// A final status from 400 to 599: "HTTP status client error (401
// Unauthorized) for url (...)", or "server error" for 500-599.
AdminFailure status_failure(int status, std::string_view url);

// The status with its standard reason phrase, "401 Unauthorized", or
// "<unknown status code>" in place of a phrase the status does not have.
std::string status_text(int status);

}  // namespace pellory
