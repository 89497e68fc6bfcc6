#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pellory {
namespace {

using namespace std::string_literals;

struct Case {
  std::string input;
  std::string expected;
};

TEST(RepairUtf8, WellFormedInputIsKeptByteForByte) {
  const Case cases[] = {
      {"", ""},
      {"plain ASCII", "plain ASCII"},
      {"a\0b"s, "a\0b"s},
      {"\xC3\xA9", "\xC3\xA9"},                          // U+00E9
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},                  // U+20AC
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},          // U+1F600
      {"\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},          // U+0080, U+07FF
      {"\xE0\xA0\x80\xED\x9F\xBF", "\xE0\xA0\x80\xED\x9F\xBF"},  // U+0800, U+D7FF
      {"\xEE\x80\x80\xEF\xBF\xBF", "\xEE\x80\x80\xEF\xBF\xBF"},  // U+E000, U+FFFF
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},  // U+10000, U+10FFFF
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                // a leading byte order mark stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(repair_utf8(c.input), c.expected);
  }
}

// One U+FFFD for each maximal subpart of an ill-formed sequence.
TEST(RepairUtf8, ReplacesEachMaximalInvalidSubpart) {
  const Case cases[] = {
      {"\x80", "\uFFFD"},
      {"\xBF\x80", "\uFFFD\uFFFD"},
      {"\xC3", "\uFFFD"},
      {"\xC3(", "\uFFFD("},
      {"\xE2\x82", "\uFFFD"},
      {"\xE2\x82" "a", "\uFFFD" "a"},
      {"\xF0\x9F\x98", "\uFFFD"},
      {"\xF0\x9F\x98\xC3\xA9", "\uFFFD\xC3\xA9"},  // the byte that ends a subpart starts the next
      {"\xC0\xAF", "\uFFFD\uFFFD"},                  // overlong "/"
      {"\xC1\xBF", "\uFFFD\uFFFD"},
      {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
      {"\xF0\x8F\xBF\xBF", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},        // surrogate D800
      {"\xED\xBF\xBF", "\uFFFD\uFFFD\uFFFD"},        // surrogate DFFF
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF5\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xFE\xFF", "\uFFFD\uFFFD"},
      {"a\xFF" "b\0"s, "a\uFFFD" "b\0"s},
      // The example of the Unicode Standard, chapter 3, and the Encoding Standard.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a\uFFFD\uFFFD\uFFFD" "b\uFFFD" "c\uFFFD\uFFFD" "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(repair_utf8(c.input), c.expected);
  }
}

}  // namespace
}  // namespace pellory
