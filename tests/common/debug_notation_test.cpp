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

// Request targets and methods: what a client can put into a log line.
TEST(DebugNotation, EscapeBytesShowsBytesThatAreNoCharacters) {
  struct Case {
    std::string bytes;
    std::string escaped;
  };
  const Case cases[] = {
      {"/heartbeat", "/heartbeat"},
      {"/?msg=Scan%20started&msg-type=info", "/?msg=Scan%20started&msg-type=info"},
      {"/a%0A%E2%80%A8b", "/a%0A%E2%80%A8b"},                      // percent escapes stay
      {"/\\heartbeat", "/\\\\heartbeat"},                          // the escape character
      {"/\xE2\x80\xA8[ERROR]forged", "/\\u{2028}[ERROR]forged"},   // line separator
      {"/\xE2\x80\xA9p", "/\\u{2029}p"},                           // paragraph separator
      {"/\xE2\x80\xAEtxt.exe", "/\\u{202e}txt.exe"},               // right-to-left override
      {"/\xE2\x81\xA6x\xE2\x81\xA9", "/\\u{2066}x\\u{2069}"},      // bidi isolate
      {"/\xC2\x85next", "/\\u{85}next"},                           // next line
      {"/\x1b[2J\x7f", "/\\u{1b}[2J\\u{7f}"},
      {"/a\r\nb\tc", "/a\\r\\nb\\tc"},
      {"/\xFF", "/\\xff"},
      {"/\xC3\xBC\xC3", "/\xC3\xBC\\xc3"},                         // cut short at the end
      {"/\xE2\x80[", "/\\xe2\\x80["},                              // cut short before ASCII
      {"/\xED\xA0\x80", "/\\xed\\xa0\\x80"},                       // a surrogate
      {"/\xC0\xAF", "/\\xc0\\xaf"},                                // overlong "/"
      {"/K\xC3\xBC" "che/\xE6\x9D\xB1", "/K\xC3\xBC" "che/\xE6\x9D\xB1"},  // printable stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(escape_bytes(c.bytes), c.escaped);
  }
}

}  // namespace
}  // namespace pellory
