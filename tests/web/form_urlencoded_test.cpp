/*
 * Tests form encoding in both directions: how a query string splits into decoded pairs, how single
 * bytes and texts are encoded, and how pairs are joined. Decoding also repairs invalid UTF-8, so a
 * round trip gives back the same pairs only for valid text, which the last test uses.
 */
#include "web/form_urlencoded.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace pellory {
namespace {

using namespace std::string_literals;

TEST(ParseFormUrlencoded, SplitsAndDecodesPairs) {
  struct Case {
    std::string input;
    FormPairs expected;
  };
  // Splitting comes before decoding, so %26 and %3D can put & and = inside names and values. Only
  // the first = separates: "a==b=" gives the value "=b=". Empty pieces between & vanish, yet a
  // lone = is a pair of empty strings.
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"a", {{"a", ""}}},
      {"a=", {{"a", ""}}},
      {"=x", {{"", "x"}}},
      {"=", {{"", ""}}},
      {"a==b=", {{"a", "=b="}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"hostname=my+box%21", {{"hostname", "my box!"}}},
      {"%2B=%2b", {{"+", "+"}}},
      {"%4a%4A%e9%C3%A9", {{"JJ\uFFFD\xC3\xA9", ""}}},
      {"%26=%3D&%3D=%26", {{"&", "="}, {"=", "&"}}},
      {"%00=%0a", {{"\0"s, "\n"}}},
      {"v=a#b?c", {{"v", "a#b?c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_form_urlencoded(c.input), c.expected);
  }
}

TEST(ParseFormUrlencoded, KeepsPercentWithoutTwoHexDigits) {
  const std::string cases[] = {"100%", "%", "%4", "%g0", "%0g", "% 41", "%+1"};
  for (const auto& value : cases) {
    SCOPED_TRACE(value);
    std::string expected = value;
    // A + still becomes a space in the kept text: "%+1" is expected as "% 1".
    std::replace(expected.begin(), expected.end(), '+', ' ');
    EXPECT_EQ(parse_form_urlencoded("v=" + value), (FormPairs{{"v", expected}}));
  }
  // Decoded text is not scanned again: "%4" stays because % follows it, and the A decoded next
  // does not turn "%4A" into J.
  EXPECT_EQ(parse_form_urlencoded("v=%%41%4%41"), (FormPairs{{"v", "%A%4A"}}));
}

// Names and values are repaired separately, so a sequence split by "=" is
// two invalid subparts, not one character.
TEST(ParseFormUrlencoded, ReplacesInvalidUtf8AfterDecoding) {
  EXPECT_EQ(parse_form_urlencoded("%FF=%C3"), (FormPairs{{"\uFFFD", "\uFFFD"}}));
  EXPECT_EQ(parse_form_urlencoded("%C3=%A9"), (FormPairs{{"\uFFFD", "\uFFFD"}}));
  // ED A0 80 would encode a surrogate, which UTF-8 forbids, so each of the three bytes becomes its
  // own U+FFFD.
  EXPECT_EQ(parse_form_urlencoded("a\xFF=\xED\xA0\x80"), (FormPairs{{"a\uFFFD", "\uFFFD\uFFFD\uFFFD"}}));
}

TEST(AppendFormComponent, SerializesEveryByte) {
  constexpr std::string_view LITERAL =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-._";
  for (unsigned value = 0; value < 256; ++value) {
    const char byte = static_cast<char>(value);
    SCOPED_TRACE(value);
    std::string expected;
    if (LITERAL.find(byte) != std::string_view::npos) {
      expected = std::string(1, byte);
    } else if (byte == ' ') {
      expected = "+";
    } else {
      // Two uppercase digits with a leading zero: byte 10 gives %0A.
      expected = fmt::format("%{:02X}", value);
    }
    std::string out = "x=";
    append_form_component(out, std::string_view(&byte, 1));
    EXPECT_EQ(out, "x=" + expected);
  }
}

TEST(AppendFormComponent, EncodesTexts) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"a b&c", "a+b%26c"},
      {"a+b=c", "a%2Bb%3Dc"},
      {"100% ~!'()", "100%25+%7E%21%27%28%29"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    append_form_component(out, c.text);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(SerializeForm, JoinsPairs) {
  EXPECT_EQ(serialize_form({{"user name", "a&b"}, {"x", "=+"}}), "user+name=a%26b&x=%3D%2B");
  EXPECT_EQ(serialize_form({{"", ""}, {"", ""}}), "=&=");
  EXPECT_EQ(serialize_form({}), "");
}

TEST(SerializeForm, ParsesBackToTheSamePairs) {
  // Stops at 127 because a lone higher byte is invalid UTF-8 and would come back as U+FFFD.
  std::string every_ascii_byte;
  for (int c = 0; c < 128; ++c) every_ascii_byte += static_cast<char>(c);
  const FormPairs pairs = {{every_ascii_byte, "\xC3\xA9 \xF0\x9F\x98\x80"}, {"&=", "+%"}};
  EXPECT_EQ(parse_form_urlencoded(serialize_form(pairs)), pairs);
}

}  // namespace
}  // namespace pellory
