#include "common/debug_notation.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "common/utf8.hpp"

namespace pellory {

namespace {

// Controls, separators other than the space, invisible format characters,
// private use and noncharacters: what would hide or break a log line.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if (c == 0x061C || c == 0x180E || c == 0x1680 || c == 0x3000) return false;
  if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return false;
  if ((c >= 0x205F && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
  if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;
  return true;
}

// Printable ASCII other than the backslash stands for itself, as most
// request lines are: the common case is one copy.
bool plain_ascii(std::string_view bytes) {
  return std::ranges::all_of(bytes, [](char c) { return c >= 0x20 && c < 0x7F && c != '\\'; });
}

std::string escape(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    CodePoint point = next_code_point(text);
    std::string_view bytes = text.substr(0, point.length);
    text.remove_prefix(point.length);
    switch (point.value) {
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\\': out += "\\\\"; continue;
      case '"':
        out += quotes ? "\\\"" : "\"";
        continue;
    }
    if (printable(point.value))
      out += bytes;
    else
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(point.value));
  }
  return out;
}

}  // namespace

std::string escape_nonprintable(std::string_view text) { return escape(text, false); }

std::string escape_quoted(std::string_view text) { return escape(text, true); }

std::string escape_bytes(std::string_view bytes) {
  if (plain_ascii(bytes)) return std::string(bytes);
  std::string out;
  for (;;) {
    std::size_t valid = valid_utf8_prefix(bytes);
    out += escape(bytes.substr(0, valid), false);
    bytes.remove_prefix(valid);
    if (bytes.empty()) return out;
    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[0]));
    bytes.remove_prefix(1);
  }
}

}  // namespace pellory
