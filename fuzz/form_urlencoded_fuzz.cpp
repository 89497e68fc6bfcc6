// The form parser and serializer. The input is parsed as a form; it is also
// cut at NUL bytes into names and values, alternately, which are serialized
// and parsed back.
//
// Parsed names and values are UTF-8; a serialization holds only what the
// serializer leaves as it is, "+", "=", "&" and "%XX" escapes, and parses
// back to the pairs it came from (after the UTF-8 repair that parsing does).

#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "fuzz_checks.hpp"
#include "web/form_urlencoded.hpp"

namespace pellory {
namespace {

using fuzz::require;

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

bool is_serialized_form(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool literal = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || std::string_view("*-._+=&").contains(c);
    if (literal) continue;
    if (c != '%' || i + 2 >= text.size() || !is_upper_hex(text[i + 1]) ||
        !is_upper_hex(text[i + 2]))
      return false;
    i += 2;
  }
  return true;
}

// Serializes pairs and checks that parsing gives back expected.
void check_round_trip(const FormPairs& pairs, const FormPairs& expected) {
  const std::string serialized = serialize_form(pairs);
  require(is_serialized_form(serialized), "a serialization holds only literals and escapes");
  require(parse_form_urlencoded(serialized) == expected,
          "a serialization parses back to its pairs");
}

FormPairs pairs_between_nuls(std::string_view input) {
  FormPairs pairs;
  for (bool name = true;; name = !name) {
    const auto end = input.find('\0');
    const std::string piece(input.substr(0, end));
    if (name)
      pairs.emplace_back(piece, "");
    else
      pairs.back().second = piece;
    if (end == std::string_view::npos) return pairs;
    input.remove_prefix(end + 1);
  }
}

}  // namespace
}  // namespace pellory

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellory;
  const std::string_view input = fuzz::as_text(data, size);

  const FormPairs parsed = parse_form_urlencoded(input);
  for (const auto& [name, value] : parsed)
    fuzz::require(fuzz::is_utf8(name) && fuzz::is_utf8(value), "parsed names and values are UTF-8");
  check_round_trip(parsed, parsed);

  const FormPairs raw = pairs_between_nuls(input);
  FormPairs repaired;
  for (const auto& [name, value] : raw)
    repaired.emplace_back(repair_utf8(name), repair_utf8(value));
  check_round_trip(raw, repaired);
  return 0;
}
