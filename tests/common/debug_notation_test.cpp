#include "common/debug_notation.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pellory {
namespace {

TEST(DebugNotation, EscapeQuotedEscapesQuotesAndHiddenCharacters) {
  struct Case {
    std::string name;
    std::string quoted;
  };
  const Case cases[] = {
      {"dev", "dev"},
      {"", ""},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\\\slash"},
      {"dev\n", "dev\\n"},
      {"a\tb\rc", "a\\tb\\rc"},
      {std::string("nul\0end", 7), "nul\\u{0}end"},
      {"esc\x1b[31m", "esc\\u{1b}[31m"},
      {"del\x7f", "del\\u{7f}"},
      {"next\xC2\x85line", "next\\u{85}line"},       // U+0085, a C1 control
      {"zero\xE2\x80\x8Bwidth", "zero\\u{200b}width"},  // U+200B
      {"line\xE2\x80\xA8sep", "line\\u{2028}sep"},     // U+2028
      {"K\xC3\xBC" "che", "K\xC3\xBC" "che"},          // printable non-ASCII stays
      {"bad\xEF\xBF\xBD", "bad\xEF\xBF\xBD"},          // U+FFFD is printable
      {"it's a box", "it's a box"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(escape_quoted(c.name), c.quoted);
  }
}

TEST(DebugNotation, EscapeNonprintableLeavesQuotesButNotLineBreaks) {
  EXPECT_EQ(escape_nonprintable("dev\n[ERROR] forged"), "dev\\n[ERROR] forged");
  EXPECT_EQ(escape_nonprintable("a \"b\" \\ c"), "a \"b\" \\\\ c");
  EXPECT_EQ(escape_nonprintable("\xE6\x9D\xB1\xE4\xBA\xAC"), "\xE6\x9D\xB1\xE4\xBA\xAC");
}

}  // namespace
}  // namespace pellory
