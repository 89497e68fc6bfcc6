// The Host and Origin check on requests to the server on port 8000. The
// input is text: the method on the first line, then one header field a
// line, its name before the first ":" and its value after it, as is.
//
// A request passes exactly when it has one Host naming this server and, for
// a POST, no Origin or one naming it; what passes also names this server by
// the URL parser's reading.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.hpp"
#include "fuzz_checks.hpp"
#include "main/request_checks.hpp"
#include "web/url.hpp"

namespace pellory {
namespace {

using fuzz::require;

constexpr std::uint16_t PORT = 8000;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

HttpRequest request_of(std::string_view input) {
  HttpRequest request;
  request.target = "/";
  const auto first_end = input.find('\n');
  request.method = input.substr(0, first_end);
  input.remove_prefix(first_end == std::string_view::npos ? input.size() : first_end + 1);
  while (!input.empty()) {
    const auto end = input.find('\n');
    const auto line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  return request;
}

std::vector<std::string> values_named(const HttpRequest& request, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [field, value] : request.headers)
    if (lower(field) == name) values.push_back(lower(value));
  return values;
}

bool expected_verdict(const HttpRequest& request) {
  const std::array<std::string, 2> hosts = {"localhost:8000", "127.0.0.1:8000"};
  const auto host = values_named(request, "host");
  if (host.size() != 1 || (host[0] != hosts[0] && host[0] != hosts[1])) return false;
  if (request.method != "POST") return true;
  const auto origin = values_named(request, "origin");
  return origin.empty() || (origin.size() == 1 && (origin[0] == "http://" + hosts[0] ||
                                                   origin[0] == "http://" + hosts[1]));
}

// The URL parser reads url as this server's origin.
bool names_this_server(const std::string& url) {
  const auto parsed = parse_special_url(url);
  return parsed && parsed->scheme == "http" && parsed->username.empty() &&
         parsed->password.empty() && (parsed->host == "localhost" || parsed->host == "127.0.0.1") &&
         parsed->port == PORT && parsed->path == "/" && !parsed->query && !parsed->fragment;
}

}  // namespace
}  // namespace pellory

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellory;
  const HttpRequest request = request_of(fuzz::as_text(data, size));
  const bool passes = comes_from_own_page(request, PORT);
  fuzz::require(passes == expected_verdict(request),
                "a request passes when Host and Origin name this server");
  if (!passes) return 0;
  fuzz::require(names_this_server("http://" + values_named(request, "host")[0] + "/"),
                "a passing Host names this server as a URL");
  const auto origin = values_named(request, "origin");
  if (request.method == "POST" && !origin.empty())
    fuzz::require(names_this_server(origin[0] + "/"),
                  "a passing Origin names this server as a URL");
  return 0;
}
