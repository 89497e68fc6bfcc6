#pragma once
// UTF-8: repair of untrusted bytes, and stepping through repaired text.

#include <cstddef>
#include <string>
#include <string_view>

namespace pellory {

// WHATWG "UTF-8 decode without BOM" (one U+FFFD per maximal invalid
// subpart), re-encoded as UTF-8. A leading byte order mark is kept.
std::string repair_utf8(std::string_view bytes);

// How many leading bytes are well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes);

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes it takes, at least 1
};

// The first code point of well-formed UTF-8 text (as repair_utf8 gives).
// A sequence cut short at the end reads as its lead byte alone.
CodePoint next_code_point(std::string_view text);

}  // namespace pellory
