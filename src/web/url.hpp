#pragma once
// URL parsing by the WHATWG URL Standard for the special schemes http and
// https: absolute URLs for request targets, and references resolved against
// a base URL for redirects.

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

// Parses input against base, an http or https URL, the way a browser resolves a
// link: relative references, scheme-relative "//host/...", "?query", "#fragment",
// "http:foo" (same scheme, no slashes: relative), dot segments and backslashes.
// Absolute http and https input parses as parse_special_url does. The error names
// the failure; input of any other scheme fails with "unsupported scheme".
std::expected<Url, std::string> parse_url_with_base(std::string_view input, const Url& base);

// The scheme of input when it starts with one (after the standard's stripping of
// leading/trailing C0 controls and spaces and removal of tabs and newlines),
// lower-cased: ASCII letter, then letters, digits, "+", "-", "." up to ":".
// Lets a caller tell "a URL of a scheme it does not speak" from "not a URL".
std::optional<std::string> url_scheme(std::string_view input);

// The href serialization of the WHATWG URL Standard:
// scheme "://" [username [":" password] "@"] host [":" port] path ["?" query] ["#" fragment].
std::string serialize_url(const Url& url);

inline constexpr std::string_view REQUEST_URL_BASE = "http://dummy";

// REQUEST_URL_BASE followed directly by the target, parsed.
std::expected<Url, std::string> resolve_request_target(std::string_view target);

}  // namespace pellory
