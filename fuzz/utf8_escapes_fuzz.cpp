// The UTF-8 repair of untrusted bytes, stepping through the repaired text,
// and the debug notation's escapes of it and of the bytes themselves.
//
// The repair gives well-formed UTF-8, keeps well-formed input as it is, and
// changes nothing the second time; stepping reads the same code points as
// an independent decoder. An escaped text is one log line without hidden
// characters and reads back to the text; the quoted form has no bare quote.
// Escaped bytes are one log line too and read back to the bytes; UTF-8
// bytes are escaped as that text is.

#include <string>
#include <string_view>

#include "common/debug_notation.hpp"
#include "common/utf8.hpp"
#include "fuzz_checks.hpp"

namespace pellory {
namespace {

using fuzz::require;

void check_repair(std::string_view bytes, const std::string& repaired) {
  const auto points = fuzz::decode_utf8(repaired);
  require(points.has_value(), "the repair gives UTF-8");
  if (fuzz::is_utf8(bytes)) require(repaired == bytes, "well-formed input is kept");
  require(repair_utf8(repaired) == repaired, "a repaired text needs no repair");
  // Each byte gives at most one U+FFFD, three bytes.
  require(repaired.size() <= 3 * bytes.size(), "the repair grows at most threefold");

  std::string_view rest = repaired;
  for (char32_t point : *points) {
    const CodePoint next = next_code_point(rest);
    require(next.value == point && next.length <= rest.size(), "stepping reads each code point");
    rest.remove_prefix(next.length);
  }
  require(rest.empty(), "stepping ends at the end");
}

void check_escapes(const std::string& text) {
  const std::string plain = escape_nonprintable(text);
  require(fuzz::is_one_log_line(plain), "an escaped text is one log line");
  require(fuzz::unescape_debug_notation(plain, false) == text, "an escaped text reads back");

  const std::string quoted = escape_quoted(text);
  require(fuzz::is_one_log_line(quoted), "a quoted text is one log line");
  require(fuzz::unescape_debug_notation(quoted, true) == text,
          "a quoted text reads back without bare quotes");
}

// Bytes that need not be UTF-8, such as a request target.
void check_byte_escapes(std::string_view bytes) {
  const std::string escaped = escape_bytes(bytes);
  require(fuzz::is_one_log_line(escaped), "escaped bytes are one log line");
  require(fuzz::unescape_debug_notation(escaped, false) == bytes, "escaped bytes read back");
  if (fuzz::is_utf8(bytes))
    require(escaped == escape_nonprintable(bytes), "UTF-8 bytes are escaped as text");
}

}  // namespace
}  // namespace pellory

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellory;
  const std::string_view bytes = fuzz::as_text(data, size);
  const std::string repaired = repair_utf8(bytes);
  check_repair(bytes, repaired);
  check_escapes(repaired);
  check_byte_escapes(bytes);
  return 0;
}
