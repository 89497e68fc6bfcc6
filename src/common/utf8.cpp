#include "common/utf8.hpp"

#include <cstddef>

namespace pellory {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// One step of the decoder: a well-formed character, or the maximal subpart
// of an ill-formed sequence (at least one byte) that one U+FFFD replaces.
struct Sequence {
  std::size_t length;
  bool valid;
};

Sequence next_sequence(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return {1, true};

  // The bounds of the first continuation byte exclude overlong forms (E0, F0),
  // surrogates (ED) and code points above U+10FFFF (F4).
  std::size_t needed = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    return {1, false};
  }

  for (std::size_t seen = 1; seen <= needed; ++seen) {
    if (seen >= bytes.size()) return {seen, false};
    const auto byte = static_cast<unsigned char>(bytes[seen]);
    // The offending byte is not consumed: it may start the next character.
    if (byte < lower || byte > upper) return {seen, false};
    lower = 0x80;
    upper = 0xBF;
  }
  return {needed + 1, true};
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t length = 0;
  while (length < bytes.size()) {
    const Sequence sequence = next_sequence(bytes.substr(length));
    if (!sequence.valid) break;
    length += sequence.length;
  }
  return length;
}

// Well-formed characters are copied as bytes: decoding and encoding them
// again gives the same bytes, so valid input costs one scan and one copy.
std::string repair_utf8(std::string_view bytes) {
  std::string repaired;
  for (;;) {
    const std::size_t valid = valid_utf8_prefix(bytes);
    repaired.append(bytes.substr(0, valid));
    bytes.remove_prefix(valid);
    if (bytes.empty()) return repaired;
    repaired.append(REPLACEMENT);
    bytes.remove_prefix(next_sequence(bytes).length);
  }
}

CodePoint next_code_point(std::string_view text) {
  auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (length == 1 || length > text.size()) return {lead, 1};
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) value = value << 6 | (text[i] & 0x3F);
  return {value, length};
}

}  // namespace pellory
