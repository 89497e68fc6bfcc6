// The check of a request head on its bytes. The input is the bytes.
//
// Invariants: a refusal is 400, 501 or 505; a refusal at a line break
// stands for every longer input (the reader refuses as soon as it shows);
// a head that passes ends at the first empty line, all its line breaks are
// CRLF and none of its lines is folded; a later minor version is found
// where the request line holds it; 100 Continue is due only in HTTP/1.1.

#include <string_view>

#include "fuzz_checks.hpp"
#include "http/head_check.hpp"

namespace pellory {
namespace {

using fuzz::require;

void check(std::string_view bytes) {
  const HeadVerdict verdict = check_head(bytes);
  require(verdict.status == 0 || verdict.status == 400 || verdict.status == 501 ||
              verdict.status == 505,
          "a refusal is 400, 501 or 505");
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r' && bytes[i] != '\n') continue;
    const HeadVerdict early = check_head(bytes.substr(0, i + 1));
    if (early.status != 0)
      require(early.status == verdict.status, "a refusal stands whatever follows");
    if (early.size != 0) require(early.size == verdict.size, "the head ends where it ended");
  }
  if (verdict.status != 0 || verdict.size == 0) return;
  const std::string_view head = bytes.substr(0, verdict.size);
  require(head.find("\r\n\r\n") == verdict.size - 4, "the head ends at its first empty line");
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r') require(head[i + 1] == '\n', "no bare CR");
    if (head[i] == '\n') require(i > 0 && head[i - 1] == '\r', "no bare LF");
  }
  require(head.find("\r\n ") == std::string_view::npos &&
              head.find("\r\n\t") == std::string_view::npos,
          "no folded line");
  if (verdict.later_minor_at) {
    const std::size_t at = *verdict.later_minor_at;
    require(at + 1 == head.find("\r\n") && head.substr(at - 7, 7) == "HTTP/1." && head[at] > '1' &&
                head[at] <= '9',
            "a later minor version where the request line holds it");
  }
  if (verdict.expects_continue) require(verdict.version == 11, "100 Continue in HTTP/1.1 only");
}

}  // namespace
}  // namespace pellory

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;  // the prefixes make it quadratic
  pellory::check(pellory::fuzz::as_text(data, size));
  return 0;
}
