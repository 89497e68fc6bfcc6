/*
 * Builds failure texts in layers: status_text words the status, status_failure wraps that in a
 * kind, and admin_failure joins kind, url and cause.
 */
#include "update/admin_failure.hpp"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace pellory {

namespace {

namespace http = boost::beast::http;

// Beast's table also names three statuses that no standard registers.
bool registered(http::status status) {
  return status != http::status::unknown &&
         status != http::status::connection_closed_without_response &&
         status != http::status::client_closed_request &&
         status != http::status::network_connect_timeout_error;
}

}  // namespace

AdminFailure admin_failure(std::string_view kind, std::string_view url, std::string_view cause) {
  std::string text{kind};
  if (!url.empty()) text += fmt::format(" for url ({})", url);
  if (!cause.empty()) text += fmt::format(": {}", cause);
  // The description is set even for an empty text, which keeps these failures distinct from a
  // refused login.
  return AdminFailure{std::move(text)};
}

AdminFailure status_failure(int status, std::string_view url) {
  // Relies on the caller passing 400 to 599, as anything below 500 counts as the client's.
  const char* side = status < 500 ? "client" : "server";
  return admin_failure(fmt::format("HTTP status {} error ({})", side, status_text(status)), url, "");
}

std::string status_text(int status) {
  const auto known = status >= 0 && status <= 999 ? http::int_to_status(static_cast<unsigned>(status))
                                                  : http::status::unknown;
  // 499 has a name in Beast's table but is not registered, so it becomes "499 <unknown status
  // code>".
  if (!registered(known)) return fmt::format("{} <unknown status code>", status);
  const auto reason = http::obsolete_reason(known);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

}  // namespace pellory
