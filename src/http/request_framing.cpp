#include "http/request_framing.hpp"

#include <algorithm>

#include "common/ascii.hpp"

namespace pellory {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A byte of a token (RFC 9110 section 5.6.2): a method or a field name.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return true;
  return std::string_view{"!#$%&'*+-.^_`|~"}.find(c) != std::string_view::npos;
}

// A byte of a target: anything but spaces and control characters; bytes
// from 128 up pass, as in the parser, and the URL rules deal with them.
bool is_visible(char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7F; }

std::string_view trim_spaces(std::string_view text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string_view> split_list(std::string_view list) {
  std::vector<std::string_view> elements;
  for (size_t comma; (comma = list.find(',')) != std::string_view::npos;
       list.remove_prefix(comma + 1))
    elements.push_back(trim_spaces(list.substr(0, comma)));
  elements.push_back(trim_spaces(list));
  return elements;
}

}  // namespace

unsigned transfer_encoding_refusal(const std::vector<std::string_view>& transfer_encodings,
                                   bool has_content_length, unsigned version) {
  if (transfer_encodings.empty()) return 0;
  // HTTP/1.0 has no transfer codings; with a length as well, either could
  // be the one a client or proxy went by.
  if (transfer_encodings.size() > 1 || has_content_length || version < 11) return 400;
  std::vector<std::string_view> codings = split_list(transfer_encodings.front());
  for (std::string_view coding : codings)
    if (coding.empty()) return 400;
  if (!ascii_iequals(codings.back(), "chunked")) return 400;
  if (codings.size() == 1) return 0;
  for (size_t i = 0; i + 1 < codings.size(); ++i)
    if (ascii_iequals(codings[i], "chunked")) return 400;  // chunked twice
  return 501;
}

RequestLine read_request_line(std::string_view line) {
  const RequestLine bad{400};
  const size_t method_end = line.find(' ');
  if (method_end == 0 || method_end == std::string_view::npos ||
      !std::ranges::all_of(line.substr(0, method_end), is_token_char))
    return bad;
  const size_t target_end = line.find(' ', method_end + 1);
  if (target_end == method_end + 1 || target_end == std::string_view::npos ||
      !std::ranges::all_of(line.substr(method_end + 1, target_end - method_end - 1), is_visible))
    return bad;
  std::string_view version = line.substr(target_end + 1);
  if (version.size() != 8 || !version.starts_with("HTTP/") || !is_digit(version[5]) ||
      version[6] != '.' || !is_digit(version[7]))
    return bad;
  if (version[5] != '1') return RequestLine{505};
  return {0, version[7] == '0' ? 10u : 11u, target_end + 1 + 7};
}

unsigned host_refusal(const std::vector<std::string_view>& hosts) {
  if (hosts.size() > 1) return 400;
  if (hosts.size() == 1 && trim_spaces(hosts.front()).empty()) return 400;
  return 0;
}

}  // namespace pellory
