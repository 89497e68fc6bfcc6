#include "web/url.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/ipv4.hpp"
#include "web/percent_encoding.hpp"

namespace pellory {
namespace {

using Failure = std::unexpected<std::string>;
using Ipv6Address = std::array<std::uint16_t, 8>;

constexpr auto npos = std::string_view::npos;

//--- Characters

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return ascii_iequals(text.substr(0, prefix.size()), prefix);
}

//--- Percent-encoding

// What each set adds to the C0 control percent-encode set. Input arrives as
// bytes, so every byte of a non-ASCII code point is encoded on its own,
// which for UTF-8 input gives the UTF-8 percent-encoding.
constexpr std::string_view fragment_set = " \"<>`";
constexpr std::string_view special_query_set = " \"#<>'";
constexpr std::string_view path_set = " \"#<>?^`{}";
constexpr std::string_view userinfo_set = " \"#<>?^`{}/:;=@[\\]|";

void percent_encode(std::string& out, std::string_view text, std::string_view set) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || set.contains(c))
      append_percent_encoded(out, byte);
    else
      out += c;
  }
}

//--- IPv4 hosts

// One dotted part: decimal, octal after a leading "0", hex after "0x".
// Values saturate at 2^32, which is too large in any position.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const bool valid = radix == 16 ? is_hex_digit(c) : c >= '0' && c < '0' + radix;
    if (!valid) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + hex_value(c), std::uint64_t{1} << 32);
  }
  return value;
}

// A domain whose last label (before an optional trailing dot) is a number is
// an IPv4 address or invalid, so "1.2.3.foo" stays a domain and "foo.1" fails.
bool ends_in_number(std::string_view domain) {
  if (domain.ends_with('.')) domain.remove_suffix(1);
  const auto last = domain.substr(domain.rfind('.') + 1);
  if (!last.empty() && std::ranges::all_of(last, is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view domain) {
  if (domain.ends_with('.')) domain.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  for (std::size_t start = 0; start <= domain.size(); ++count) {
    const auto dot = std::min(domain.find('.', start), domain.size());
    const auto number = parse_ipv4_number(domain.substr(start, dot - start));
    if (count == numbers.size() || !number) return std::nullopt;
    numbers[count] = *number;
    start = dot + 1;
  }
  // The last number fills all bytes the earlier ones leave.
  std::uint64_t address = numbers[count - 1];
  if (address >= std::uint64_t{1} << (8 * (5 - count))) return std::nullopt;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  return to_string(Ipv4Address::from_uint(address));
}

//--- IPv6 hosts

// Reads the dotted tail of an IPv6 address ("::1.2.3.4") into two pieces.
bool parse_ipv4_in_ipv6(std::string_view text, Ipv6Address& address, std::size_t& piece) {
  if (piece > 6) return false;
  int numbers_seen = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (numbers_seen > 0) {
      if (text[i] != '.' || numbers_seen == 4) return false;
      ++i;
    }
    if (i == text.size() || !is_ascii_digit(text[i])) return false;
    int number = text[i++] - '0';
    for (; i < text.size() && is_ascii_digit(text[i]); ++i) {
      if (number == 0) return false;  // no leading zeros
      number = number * 10 + (text[i] - '0');
      if (number > 255) return false;
    }
    address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + number);
    if (++numbers_seen % 2 == 0) ++piece;
  }
  return numbers_seen == 4;
}

std::optional<Ipv6Address> parse_ipv6(std::string_view text) {
  Ipv6Address address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  if (text.starts_with(':')) {
    if (!text.starts_with("::")) return std::nullopt;
    i = 2;
    compress = piece = 1;
  }
  while (i < text.size()) {
    if (piece == address.size()) return std::nullopt;
    if (text[i] == ':') {
      if (compress) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    for (; length < 4 && i < text.size() && is_hex_digit(text[i]); ++i, ++length) {
      value = value * 16 + hex_value(text[i]);
    }
    if (i < text.size() && text[i] == '.') {
      if (length == 0 || !parse_ipv4_in_ipv6(text.substr(i - length), address, piece)) {
        return std::nullopt;
      }
      break;
    }
    if (i < text.size()) {
      // A piece ends at a ":" that something follows.
      if (text[i] != ':' || ++i == text.size()) return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (!compress) {
    if (piece != address.size()) return std::nullopt;
    return address;
  }
  // The pieces after "::" move to the end; the zeros behind them fill the gap.
  std::rotate(address.begin() + *compress, address.begin() + piece, address.end());
  return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::size_t run_start = address.size();
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < address.size();) {
    std::size_t end = i;
    while (end < address.size() && address[end] == 0) ++end;
    if (end - i > run_length) {
      run_start = i;
      run_length = end - i;
    }
    i = std::max(end, i + 1);
  }
  std::string out = "[";
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i == run_start) {
      out += i == 0 ? "::" : ":";
      i += run_length - 1;
      continue;
    }
    fmt::format_to(std::back_inserter(out), "{:x}", address[i]);
    if (i + 1 != address.size()) out += ':';
  }
  out += ']';
  return out;
}

//--- Domains

bool is_forbidden_domain_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7f || std::string_view("#%/:<>?@[\\]^|").contains(c);
}

// Non-ASCII labels and "xn--" labels would need IDNA (UTS #46) processing,
// which this parser leaves out; other domains only need lowercasing.
bool needs_idna(std::string_view domain) {
  if (std::ranges::any_of(domain, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return true;
  }
  for (std::size_t start = 0;;) {
    if (ascii_istarts_with(domain.substr(start), "xn--")) return true;
    const auto dot = domain.find('.', start);
    if (dot == npos) return false;
    start = dot + 1;
  }
}

std::expected<std::string, std::string> parse_domain(std::string_view text) {
  std::string domain = percent_decode(text);
  if (needs_idna(domain)) return Failure("unsupported internationalized domain name");
  std::ranges::transform(domain, domain.begin(), ascii_lower);
  if (std::ranges::any_of(domain, is_forbidden_domain_byte)) return Failure("invalid host");
  if (!ends_in_number(domain)) return domain;
  const auto address = parse_ipv4(domain);
  if (!address) return Failure("invalid IPv4 address");
  return serialize_ipv4(*address);
}

std::expected<std::string, std::string> parse_host(std::string_view text) {
  if (!text.starts_with('[')) return parse_domain(text);
  if (text.size() < 2 || !text.ends_with(']')) return Failure("invalid IPv6 address");
  const auto address = parse_ipv6(text.substr(1, text.size() - 2));
  if (!address) return Failure("invalid IPv6 address");
  return serialize_ipv6(*address);
}

//--- URL parts

// Strips C0 controls and spaces at both ends and drops every tab and
// newline; copies into storage only when there is one to drop.
std::string_view preprocess(std::string_view input, std::string& storage) {
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  const auto is_tab_or_newline = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
  if (std::ranges::none_of(input, is_tab_or_newline)) return input;
  std::ranges::remove_copy_if(input, std::back_inserter(storage), is_tab_or_newline);
  return storage;
}

bool is_scheme_byte(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// The scheme as written at the start of preprocessed input: a letter, then
// letters, digits, "+", "-" and "." up to the ":". Anything else before the
// first ":" makes the input schemeless, so "1a:b" and "a b:c" are paths.
std::optional<std::string_view> written_scheme(std::string_view input) {
  const auto colon = input.find(':');
  if (colon == npos || colon == 0 || !is_ascii_alpha(input[0])) return std::nullopt;
  const auto name = input.substr(0, colon);
  if (!std::ranges::all_of(name, is_scheme_byte)) return std::nullopt;
  return name;
}

// Sets the scheme of url when name is http or https in any letter case.
bool set_special_scheme(std::string_view name, Url& url) {
  const bool http = ascii_iequals(name, "http");
  if (!http && !ascii_iequals(name, "https")) return false;
  url.scheme = http ? "http" : "https";
  return true;
}

bool is_slash(char c) { return c == '/' || c == '\\'; }

// Special schemes take any run of slashes and backslashes before the
// authority, even none.
std::string_view skip_slashes(std::string_view rest) {
  return rest.substr(std::min(rest.find_first_not_of("/\\"), rest.size()));
}

void parse_userinfo(std::string_view userinfo, Url& url) {
  const auto colon = userinfo.find(':');
  percent_encode(url.username, userinfo.substr(0, colon), userinfo_set);
  if (colon != npos) percent_encode(url.password, userinfo.substr(colon + 1), userinfo_set);
}

std::expected<std::optional<std::uint16_t>, std::string> parse_port(std::string_view digits,
                                                                    std::uint16_t default_port) {
  std::uint32_t port = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return Failure("invalid port");
    port = port * 10 + (c - '0');
    if (port > 65535) return Failure("invalid port");
  }
  if (digits.empty() || port == default_port) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// The port starts at the first colon outside brackets, so "[::1]:80" splits
// after the "]" and "[1::2]:3:4" has the port "3:4".
std::size_t find_port_colon(std::string_view text) {
  bool in_brackets = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[') in_brackets = true;
    if (text[i] == ']') in_brackets = false;
    if (text[i] == ':' && !in_brackets) return i;
  }
  return npos;
}

std::expected<void, std::string> parse_host_and_port(std::string_view text, Url& url) {
  const auto colon = find_port_colon(text);
  const auto host_text = text.substr(0, colon);
  if (host_text.empty()) return Failure("missing host");
  auto host = parse_host(host_text);
  if (!host) return Failure(std::move(host.error()));
  url.host = std::move(*host);
  if (colon == npos) return {};
  const auto port = parse_port(text.substr(colon + 1), url.scheme == "http" ? 80 : 443);
  if (!port) return Failure(port.error());
  url.port = *port;
  return {};
}

// Returns the input after the authority.
std::expected<std::string_view, std::string> parse_authority(std::string_view rest, Url& url) {
  const auto end = std::min(rest.find_first_of("/\\?#"), rest.size());
  auto authority = rest.substr(0, end);
  // The last "@" ends the userinfo; earlier ones belong to it.
  if (const auto at = authority.rfind('@'); at != npos) {
    parse_userinfo(authority.substr(0, at), url);
    authority.remove_prefix(at + 1);
  }
  if (auto parsed = parse_host_and_port(authority, url); !parsed) return Failure(parsed.error());
  return rest.substr(end);
}

bool is_single_dot(std::string_view segment) {
  return segment == "." || ascii_iequals(segment, "%2e");
}

bool is_double_dot(std::string_view segment) {
  return segment == ".." || ascii_iequals(segment, ".%2e") || ascii_iequals(segment, "%2e.") ||
         ascii_iequals(segment, "%2e%2e");
}

// Drops the last segment; the path "/" becomes empty.
void shorten_path(std::string& path) {
  if (!path.empty()) path.erase(path.rfind('/'));
}

// A dot segment at the end still leaves the path ending in "/".
void append_segment(std::string& path, std::string_view segment, bool last) {
  if (is_double_dot(segment)) {
    shorten_path(path);
    if (last) path += '/';
  } else if (is_single_dot(segment)) {
    if (last) path += '/';
  } else {
    path += '/';
    percent_encode(path, segment, path_set);
  }
}

// Returns the input after the path, which begins with "?", "#" or is empty.
std::string_view parse_path(std::string_view rest, std::string& path) {
  if (rest.starts_with('/') || rest.starts_with('\\')) rest.remove_prefix(1);
  while (true) {
    const auto end = std::min(rest.find_first_of("/\\?#"), rest.size());
    const bool last = end == rest.size() || rest[end] == '?' || rest[end] == '#';
    append_segment(path, rest.substr(0, end), last);
    if (last) return rest.substr(end);
    rest.remove_prefix(end + 1);
  }
}

void parse_query_and_fragment(std::string_view rest, Url& url) {
  const auto hash = rest.find('#');
  if (rest.starts_with('?')) {
    url.query.emplace();
    percent_encode(*url.query, rest.substr(1, hash - 1), special_query_set);
  }
  if (hash != npos) {
    url.fragment.emplace();
    percent_encode(*url.fragment, rest.substr(hash + 1), fragment_set);
  }
}

// Parses the authority and what follows it.
std::expected<Url, std::string> parse_from_authority(std::string_view rest, Url url) {
  const auto after_authority = parse_authority(rest, url);
  if (!after_authority) return Failure(after_authority.error());
  parse_query_and_fragment(parse_path(*after_authority, url.path), url);
  return url;
}

// Schemeless input, or what follows the base's own scheme: "//authority",
// "/path", "?query", "#fragment", a path relative to the base's, or nothing.
std::expected<Url, std::string> parse_relative(std::string_view rest, const Url& base) {
  if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    Url url;
    url.scheme = base.scheme;
    return parse_from_authority(skip_slashes(rest), std::move(url));
  }
  Url url = base;
  url.fragment.reset();
  // Without a path the base's path stays, and its query unless one replaces it.
  if (rest.empty() || rest[0] == '?' || rest[0] == '#') {
    parse_query_and_fragment(rest, url);
    return url;
  }
  url.query.reset();
  if (is_slash(rest[0])) {
    url.path.clear();
  } else {
    shorten_path(url.path);
  }
  parse_query_and_fragment(parse_path(rest, url.path), url);
  return url;
}

}  // namespace

std::expected<Url, std::string> parse_special_url(std::string_view input) {
  std::string storage;
  input = preprocess(input, storage);
  const auto scheme = written_scheme(input);
  Url url;
  if (!scheme || !set_special_scheme(*scheme, url)) return Failure("unsupported scheme");
  return parse_from_authority(skip_slashes(input.substr(scheme->size() + 1)), std::move(url));
}

std::expected<Url, std::string> parse_url_with_base(std::string_view input, const Url& base) {
  std::string storage;
  input = preprocess(input, storage);
  const auto scheme = written_scheme(input);
  if (!scheme) return parse_relative(input, base);
  Url url;
  if (!set_special_scheme(*scheme, url)) return Failure("unsupported scheme");
  const auto rest = input.substr(scheme->size() + 1);
  // The base's own scheme without slashes ("http:foo") is relative to it;
  // the other special scheme starts a URL of its own.
  if (url.scheme == base.scheme) return parse_relative(rest, base);
  return parse_from_authority(skip_slashes(rest), std::move(url));
}

std::optional<std::string> url_scheme(std::string_view input) {
  std::string storage;
  const auto scheme = written_scheme(preprocess(input, storage));
  if (!scheme) return std::nullopt;
  std::string lower(*scheme);
  std::ranges::transform(lower, lower.begin(), ascii_lower);
  return lower;
}

std::string serialize_url(const Url& url) {
  std::string out = url.scheme + "://";
  if (!url.username.empty() || !url.password.empty()) {
    out += url.username;
    if (!url.password.empty()) out += ':' + url.password;
    out += '@';
  }
  out += url.host;
  if (url.port) fmt::format_to(std::back_inserter(out), ":{}", *url.port);
  out += url.path;
  if (url.query) out += '?' + *url.query;
  if (url.fragment) out += '#' + *url.fragment;
  return out;
}

std::expected<Url, std::string> resolve_request_target(std::string_view target) {
  // The inline storage holds the usual short targets without a heap allocation.
  fmt::memory_buffer joined;
  joined.append(REQUEST_URL_BASE);
  joined.append(target);
  return parse_special_url(std::string_view(joined.data(), joined.size()));
}

}  // namespace pellory
