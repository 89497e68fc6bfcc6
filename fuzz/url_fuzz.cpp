// The URL parser in its three forms: an absolute URL, a request target, and
// a reference against a base. The input is parsed whole as the first two;
// when it holds a 0xFF byte, the text before the first one is the base and
// the text after it the reference (0xFF is never part of UTF-8, so seeds of
// UTF-8 text split only where they are meant to).
//
// Every URL parsed must serialize to printable ASCII, which a Location
// header and a log line can hold as it is, and parse back from that
// serialization to the same URL.

#include <string>
#include <string_view>

#include "fuzz_checks.hpp"
#include "web/url.hpp"

namespace pellory {
namespace {

using fuzz::require;

bool same_url(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password &&
         a.host == b.host && a.port == b.port && a.path == b.path && a.query == b.query &&
         a.fragment == b.fragment;
}

void check_url(const Url& url) {
  require(url.scheme == "http" || url.scheme == "https", "the scheme is http or https");
  require(!url.host.empty(), "a special URL has a host");
  require(url.path.starts_with('/'), "the path begins with a slash");
  require(url.port != (url.scheme == "http" ? 80 : 443), "the default port is left out");

  const std::string href = serialize_url(url);
  for (char c : href) require(c > ' ' && c < 0x7F, "the serialization is printable ASCII");
  require(url_scheme(href) == url.scheme, "the serialization starts with the scheme");

  const auto again = parse_special_url(href);
  require(again.has_value(), "the serialization parses");
  require(same_url(*again, url), "the serialization parses to the same URL");
  require(serialize_url(*again) == href, "parsing the serialization is idempotent");
}

void check_parse(const std::expected<Url, std::string>& url) {
  if (url)
    check_url(*url);
  else
    require(!url.error().empty(), "a failure is named");
}

}  // namespace
}  // namespace pellory

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellory;
  const std::string_view input = fuzz::as_text(data, size);
  check_parse(parse_special_url(input));
  check_parse(resolve_request_target(input));

  const auto split = input.find('\xFF');
  if (split == std::string_view::npos) return 0;
  const auto base = parse_special_url(input.substr(0, split));
  if (!base) return 0;
  const std::string_view reference = input.substr(split + 1);
  const auto url = parse_url_with_base(reference, *base);
  check_parse(url);
  if (url) {
    const auto again = parse_url_with_base(serialize_url(*url), *base);
    fuzz::require(again && serialize_url(*again) == serialize_url(*url),
                  "the serialization resolves against the base to itself");
  }
  // A URL of the other scheme does not depend on the base.
  const auto scheme = url_scheme(reference);
  if (scheme && (*scheme == "http" || *scheme == "https") && *scheme != base->scheme) {
    const auto absolute = parse_special_url(reference);
    fuzz::require(absolute.has_value() == url.has_value(), "the other scheme parses as absolute");
    if (absolute) fuzz::require(same_url(*absolute, *url), "the other scheme parses as absolute");
  }
  return 0;
}
