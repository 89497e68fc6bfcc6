#pragma once
// URL parsing by the WHATWG URL Standard, for absolute URLs of the special
// schemes http and https, which is all that resolving request targets needs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pellory {

struct Url {
  std::string scheme;  // "http" or "https"
  std::string username;
  std::string password;
  std::string host;                  // serialized: domain, dotted IPv4 or [IPv6]
  std::optional<std::uint16_t> port;  // absent for the scheme's default port
  std::string path;                  // serialized path, begins with "/"
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"
};

// Parses an absolute URL whose scheme is http or https (any letter case).
// The error names the failure, e.g. "invalid port".
std::expected<Url, std::string> parse_special_url(std::string_view input);

inline constexpr std::string_view REQUEST_URL_BASE = "http://dummy";

// REQUEST_URL_BASE followed directly by the target, parsed.
std::expected<Url, std::string> resolve_request_target(std::string_view target);

}  // namespace pellory
