/*
 * Runs a table of texts through escape_html, which returns the result, and append_escaped_html,
 * which adds to an existing string, and expects the same replacements from both.
 */
#include "web/escape_html.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pellory {
namespace {

using namespace std::string_literals;

// Every byte but the six special characters: the rest of ASCII, control
// characters and NUL included, and every byte of UTF-8 and beyond.
std::string all_other_bytes() {
  std::string bytes;
  // The counter is an int because an 8-bit one could never reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (std::string_view{"&<>\"'/"}.find(c) == std::string_view::npos) bytes.push_back(c);
  }
  return bytes;
}

TEST(EscapeHtml, ReplacesTheSixSpecialCharactersOnly) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // The s suffix carries a NUL into the std::string, where a plain literal would stop. Existing
  // references are escaped again: "&amp;" becomes "&amp;amp;".
  const Case cases[] = {
      {"", ""},
      {"&", "&amp;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"\"", "&quot;"},
      {"'", "&#x27;"},
      {"/", "&#x2f;"},
      {"a/b<c>", "a&#x2f;b&lt;c&gt;"},
      {"<b>hi</b>", "&lt;b&gt;hi&lt;&#x2f;b&gt;"},
      {"&&<<>>//", "&amp;&amp;&lt;&lt;&gt;&gt;&#x2f;&#x2f;"},
      {"x=\"1\" y='2'", "x=&quot;1&quot; y=&#x27;2&#x27;"},
      {"&amp; stays text", "&amp;amp; stays text"},
      {"caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC<\xF0\x9F\x98\x80>",
       "caf\xC3\xA9&#x2f;\xE6\x97\xA5\xE6\x9C\xAC&lt;\xF0\x9F\x98\x80&gt;"},
      {"a\0b/"s, "a\0b&#x2f;"s},
      {all_other_bytes(), all_other_bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(escape_html(c.text), c.escaped);
    // The bare & already in the string must survive: only the appended text is escaped.
    std::string out = "kept&";
    append_escaped_html(out, c.text);
    EXPECT_EQ(out, "kept&" + c.escaped);
  }
}

}  // namespace
}  // namespace pellory
