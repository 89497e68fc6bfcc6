/*
 * Converts between form text and name/value pairs in both directions. Parsing splits on the raw
 * separators first and decodes each side afterwards, so an escaped "&" or "=" stays inside its
 * value. Order and repeated names are kept, leaving duplicates to the caller.
 */
#include "web/form_urlencoded.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "web/percent_encoding.hpp"

namespace pellory {

namespace {

// "+" becomes a space before escapes are decoded, so "%2B" stays a plus sign.
std::string decode_component(std::string_view text) {
  std::string spaced(text);
  std::ranges::replace(spaced, '+', ' ');
  // Repair comes last because decoded escapes can themselves form invalid UTF-8.
  return repair_utf8(percent_decode(spaced));
}

bool is_unescaped(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' || byte == '_';
}

}  // namespace

FormPairs parse_form_urlencoded(std::string_view input) {
  FormPairs pairs;
  while (!input.empty()) {
    const std::size_t end = input.find('&');
    const std::string_view piece = input.substr(0, end);
    // The last piece has no "&": npos + 1 would wrap to 0, remove nothing and loop forever.
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (piece.empty()) continue;

    const std::size_t equals = piece.find('=');
    const std::string_view name = piece.substr(0, equals);
    // "a=b=c" gives the value "b=c"; a piece without "=" is all name, with an empty value.
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
    pairs.emplace_back(decode_component(name), decode_component(value));
  }
  return pairs;
}

void append_form_component(std::string& out, std::string_view bytes) {
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unescaped(byte)) {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      append_percent_encoded(out, byte);
    }
  }
}

std::string serialize_form(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Every pair writes at least "=", so a non-empty text means one came before.
    if (!out.empty()) out += '&';
    append_form_component(out, name);
    out += '=';
    append_form_component(out, value);
  }
  return out;
}

}  // namespace pellory
