/*
 * Judges a request by its method and headers alone, keeping no state. A header that a check
 * consults is refused when repeated, even with equal values; a missing Host fails, while a missing
 * Origin or Sec-Fetch-Site passes.
 */
#include "main/request_checks.hpp"

#include <charconv>
#include <iterator>

#include "common/ascii.hpp"

namespace pellory {

namespace {

// value is prefix, one of this server's host names, ':' and port, letters
// in any case. Compared piece by piece: every request is checked.
bool names_this_server(std::string_view value, std::string_view prefix, std::uint16_t port) {
  char digits[8];
  std::string_view port_text{digits, std::to_chars(digits, std::end(digits), port).ptr};
  if (!value.ends_with(port_text) || !ascii_iequals(value.substr(0, prefix.size()), prefix))
    return false;
  // The length cannot wrap below zero: no prefix in use ends in a digit, so the matched prefix and
  // port never overlap.
  value = value.substr(prefix.size(), value.size() - prefix.size() - port_text.size());
  // With port 80, "localhost:8080" leaves "localhost:80" here and is refused.
  if (!value.ends_with(':')) return false;
  value.remove_suffix(1);
  return ascii_iequals(value, "localhost") || ascii_iequals(value, "127.0.0.1");
}

}  // namespace

bool comes_from_own_page(const HttpRequest& request, std::uint16_t port) {
  auto hosts = header_values(request, "Host");
  if (hosts.size() != 1 || !names_this_server(hosts.front(), "", port)) return false;
  if (request.method != "POST") return true;
  auto origins = header_values(request, "Origin");
  if (origins.empty()) return true;
  return origins.size() == 1 && names_this_server(origins.front(), "http://", port);
}

bool may_show_message(const HttpRequest& request) {
  auto sites = header_values(request, "Sec-Fetch-Site");
  if (sites.empty()) return true;
  return sites.size() == 1 && (sites.front() == "same-origin" || sites.front() == "none");
}

}  // namespace pellory
