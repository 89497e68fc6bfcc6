#include "http/head_check.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "common/ascii.hpp"

namespace pellory {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A byte of a token (RFC 9110 section 5.6.2): a method or a field name.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return true;
  return std::string_view{"!#$%&'*+-.^_`|~"}.find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, is_token_char);
}

// A byte of a target: anything but spaces and control characters; bytes
// from 128 up pass, as in the parser, and the URL rules deal with them.
bool is_visible(char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7F; }

// A byte of a field value: visible bytes, spaces and tabs.
bool is_value_char(char c) { return is_visible(c) || c == ' ' || c == '\t'; }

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

HeadVerdict refused(unsigned status) {
  HeadVerdict verdict;
  verdict.status = status;
  return verdict;
}

//--- lines -------------------------------------------------------------------

// A bare line feed is refused, not taken as a line end as a recipient may
// (RFC 9112 section 2.2): every browser ends lines with CRLF, and a proxy
// that reads a bare LF differently would see a head end, and so a request,
// where this server sees none. A bare carriage return is refused for the
// same reason.
struct Line {
  enum class Kind { Whole, Unended, Malformed };
  Kind kind;
  std::string_view text;  // without its CRLF
  std::size_t next = 0;   // where the line after it starts
};

Line line_at(std::string_view bytes, std::size_t at) {
  const std::size_t brk = bytes.find_first_of("\r\n", at);
  // A carriage return at the end may have its line feed in the next read.
  if (brk == std::string_view::npos || (bytes[brk] == '\r' && brk + 1 == bytes.size()))
    return {Line::Kind::Unended, {}};
  if (bytes[brk] == '\n' || bytes[brk + 1] != '\n') return {Line::Kind::Malformed, {}};
  return {Line::Kind::Whole, bytes.substr(at, brk - at), brk + 2};
}

// The version of a sound request line, or the status refusing it.
HeadVerdict read_request_line(std::string_view line) {
  const size_t method_end = line.find(' ');
  if (method_end == std::string_view::npos || !is_token(line.substr(0, method_end)))
    return refused(400);
  const size_t target_end = line.find(' ', method_end + 1);
  if (target_end == method_end + 1 || target_end == std::string_view::npos ||
      !std::ranges::all_of(line.substr(method_end + 1, target_end - method_end - 1), is_visible))
    return refused(400);
  std::string_view version = line.substr(target_end + 1);
  if (version.size() != 8 || !version.starts_with("HTTP/") || !is_digit(version[5]) ||
      version[6] != '.' || !is_digit(version[7]))
    return refused(400);
  if (version[5] != '1') return refused(505);
  // A later minor version of HTTP/1 is read as HTTP/1.1, as a server that
  // knows only 1.1 must.
  HeadVerdict verdict;
  verdict.version = version[7] == '0' ? 10 : 11;
  if (version[7] > '1') verdict.later_minor_at = target_end + 1 + 7;
  return verdict;
}

//--- fields ------------------------------------------------------------------

// The fields that decide where the request ends and whom it is for.
struct Fields {
  std::vector<std::string_view> hosts;
  std::vector<std::string_view> transfer_encodings;
  std::vector<std::string_view> content_lengths;
  bool expect_continue = false;
};

// Takes one field line; false when it is not one.
bool take_field(std::string_view line, Fields& fields) {
  // A folded line (obsolete line folding: one that starts with a space or
  // a tab, which the parser would join to the field before without a
  // trace) has no token before its colon, so it is refused too.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return false;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim_spaces(line.substr(colon + 1));
  if (!std::ranges::all_of(value, is_value_char)) return false;
  if (ascii_iequals(name, "Host")) fields.hosts.push_back(value);
  if (ascii_iequals(name, "Transfer-Encoding")) fields.transfer_encodings.push_back(value);
  if (ascii_iequals(name, "Content-Length")) fields.content_lengths.push_back(value);
  if (ascii_iequals(name, "Expect") && ascii_iequals(value, "100-continue"))
    fields.expect_continue = true;
  return true;
}

// Accepted: no Transfer-Encoding, or one field whose codings are exactly
// one "chunked", in HTTP/1.1 without Content-Length.
unsigned transfer_encoding_refusal(const Fields& fields, unsigned version) {
  if (fields.transfer_encodings.empty()) return 0;
  // HTTP/1.0 has no transfer codings; with a length as well, either could
  // be the one a client or proxy went by.
  if (fields.transfer_encodings.size() > 1 || !fields.content_lengths.empty() || version < 11)
    return 400;
  std::vector<std::string_view> codings = split_list(fields.transfer_encodings.front());
  if (std::ranges::any_of(codings, &std::string_view::empty)) return 400;
  if (!ascii_iequals(codings.back(), "chunked")) return 400;
  if (codings.size() == 1) return 0;
  for (size_t i = 0; i + 1 < codings.size(); ++i)
    if (ascii_iequals(codings[i], "chunked")) return 400;  // chunked twice
  return 501;
}

// The body's length when Content-Length gives one; nothing when there is
// no Content-Length or it is not one field of digits, which judge_fields
// tells apart.
std::optional<std::uint64_t> content_length(const Fields& fields) {
  if (fields.content_lengths.size() != 1) return std::nullopt;
  std::string_view text = fields.content_lengths.front();
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return length;
}

HeadVerdict judge_fields(const Fields& fields, HeadVerdict verdict) {
  if (fields.hosts.size() > 1 || (fields.hosts.size() == 1 && fields.hosts.front().empty()))
    return refused(400);
  const std::optional<std::uint64_t> length = content_length(fields);
  if (!fields.content_lengths.empty() && !length) return refused(400);
  if (unsigned status = transfer_encoding_refusal(fields, verdict.version)) return refused(status);
  const bool body_follows = !fields.transfer_encodings.empty() || length.value_or(0) > 0;
  // HTTP/1.0 clients know no interim answers.
  verdict.expects_continue = fields.expect_continue && body_follows && verdict.version == 11;
  return verdict;
}

}  // namespace

HeadVerdict check_head(std::string_view bytes) {
  const Line request_line = line_at(bytes, 0);
  if (request_line.kind == Line::Kind::Malformed) return refused(400);
  if (request_line.kind == Line::Kind::Unended) return {};
  HeadVerdict verdict = read_request_line(request_line.text);
  if (verdict.status != 0) return verdict;
  Fields fields;
  for (std::size_t at = request_line.next;;) {
    const Line line = line_at(bytes, at);
    if (line.kind == Line::Kind::Malformed) return refused(400);
    if (line.kind == Line::Kind::Unended) return {};
    if (line.text.empty()) {
      verdict.size = line.next;
      return judge_fields(fields, verdict);
    }
    if (!take_field(line.text, fields)) return refused(400);
    at = line.next;
  }
}

}  // namespace pellory
