#pragma once
// What every fuzz target needs: a failed invariant as a finding, and ways to
// read texts that are written independently of the code under test.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellory::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A failed invariant aborts, which libFuzzer reports as a crash and saves
// the input as the reproducer.
inline void require(bool holds, const char* invariant) {
  if (holds) return;
  std::fprintf(stderr, "invariant failed: %s\n", invariant);
  std::abort();
}

// The code points of well-formed UTF-8 by the table of well-formed byte
// sequences of the Unicode Standard (chapter 3, table 3-7); nothing when a
// byte is out of place.
inline std::optional<std::vector<char32_t>> decode_utf8(std::string_view text) {
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t value = 0;
    if (lead <= 0x7F) {
      length = 1;
      value = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      value = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      value = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return std::nullopt;
    }
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if (byte < low || byte > high) return std::nullopt;
      low = 0x80;
      high = 0xBF;
      value = value << 6 | (byte & 0x3F);
    }
    points.push_back(value);
    i += length;
  }
  return points;
}

inline bool is_utf8(std::string_view text) { return decode_utf8(text).has_value(); }

inline void append_utf8(std::string& out, char32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | point >> 6);
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | point >> 12);
    out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | point >> 18);
    out += static_cast<char>(0x80 | (point >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

// What must never reach a log line unescaped: controls (C0, DEL, C1), the
// line and paragraph separators, and the bidirectional controls, which
// could end a line or reorder what a reader sees of it.
inline bool hides_or_breaks_lines(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C ||
         c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Well-formed UTF-8 that a log line can hold as one line.
inline bool is_one_log_line(std::string_view text) {
  const auto points = decode_utf8(text);
  if (!points) return false;
  for (char32_t c : *points)
    if (hides_or_breaks_lines(c)) return false;
  return true;
}

// Lower-case hex digits, as the debug notation writes them.
template <typename Number>
bool read_lower_hex(std::string_view hex, Number& value) {
  value = 0;
  for (char c : hex) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit && !(c >= 'a' && c <= 'f')) return false;
    value = static_cast<Number>(value * 16 + (digit ? c - '0' : c - 'a' + 10));
  }
  return true;
}

// Reads the debug notation back: \n, \t, \r, \\, \", \u{hex} and the
// byte escape \xHH. Nothing
// when an escape is malformed, or when a double quote stands unescaped and
// quotes_escaped says that it must not.
inline std::optional<std::string> unescape_debug_notation(std::string_view text,
                                                          bool quotes_escaped) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"' && quotes_escaped) return std::nullopt;
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n':
        out += '\n';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'r':
        out += '\r';
        continue;
      case '\\':
        out += '\\';
        continue;
      case '"':
        out += '"';
        continue;
      case 'u':
        break;
      case 'x': {
        const auto hex = text.substr(i + 1, 2);
        std::uint8_t byte = 0;
        if (hex.size() != 2 || !read_lower_hex(hex, byte)) return std::nullopt;
        out += static_cast<char>(byte);
        i += 2;
        continue;
      }
      default:
        return std::nullopt;
    }
    const auto close = text.find('}', i);
    if (i + 1 >= text.size() || text[i + 1] != '{' || close == std::string_view::npos)
      return std::nullopt;
    const auto hex = text.substr(i + 2, close - i - 2);
    if (hex.empty() || hex.size() > 6) return std::nullopt;
    char32_t point = 0;
    if (!read_lower_hex(hex, point)) return std::nullopt;
    if (point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return std::nullopt;
    append_utf8(out, point);
    i = close;
  }
  return out;
}

}  // namespace pellory::fuzz
