/*
 * Feeds JSON bodies to decode_check_updates_response and checks either the packages it yields or
 * the complete error text, position included. Accepted bodies are flattened by packages_of before
 * the comparison, and refused ones pass through error_of, which gives one string to compare either
 * way. The bodies range from single faults on one line to multi-line text, a string of a megabyte
 * and a million nested arrays. The tests share no state, so they can run in any order.
 */
#include "update/check_updates_response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellory {
namespace {

using namespace std::string_literals;

using Packages = std::vector<std::pair<std::string, std::string>>;

// Turns the records into pairs, which compare with == and print in failure messages. Order and
// repeats are kept, so a decoder that sorted or merged packages would fail.
Packages packages_of(const CheckUpdatesResponse& response) {
  Packages packages;
  for (const auto& package : response.packages) packages.emplace_back(package.name, package.display_name);
  return packages;
}

// The error, or a note that the body decoded, so that a wrong success fails
// the comparison instead of reading an absent error.
std::string error_of(std::string_view body) {
  const auto response = decode_check_updates_response(body);
  return response.has_value() ? "(decoded)" : response.error();
}

TEST(DecodeCheckUpdatesResponse, AcceptsWellFormedAnswers) {
  struct Case {
    std::string body;
    Packages expected;
  };
  // Only keys within one object must be unique: the first row has two packages named "core" and
  // expects both, in body order. The expected name with \0 in it needs the s suffix, since a
  // string built from a plain literal would end at that byte.
  const Case cases[] = {
      {R"({"packages":[{"name":"core","display_name":"Core"},{"name":"webui","display_name":"Web UI"},)"
       R"({"name":"core","display_name":"Core again"}]})",
       {{"core", "Core"}, {"webui", "Web UI"}, {"core", "Core again"}}},
      {R"({"packages":[]})", {}},
      // Unknown keys at both levels, whatever their value; inside a skipped
      // value nothing is checked, not even repeated keys.
      {R"({"version":{"packages":null,"a":[1,{"b":[]}],"a":2},"packages":[{"size":-1.5e300,)"
       R"("display_name":"Core","extra":[[{}],"x"],"name":"core","n":123456789012345678901234567890}],)"
       R"("z":true})",
       {{"core", "Core"}}},
      // Keys are compared after decoding.
      {R"({"p\u0061ckages":[{"\u006eame":"a","display\u005fname":"b"}]})", {{"a", "b"}}},
      {R"({"packages":[{"name":"q\"b\\s\/ \b\f\n\r\t x\u0000y","display_name":"\u00e9\u20AC\ud83d\ude00"}]})",
       {{"q\"b\\s/ \b\f\n\r\t x\0y"s, "\u00e9\u20ac\U0001F600"}}},
      {"{\"packages\":[{\"name\":\"caf\xC3\xA9\",\"display_name\":\"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"}]}",
       {{"caf\u00e9", "\U0001F600\U0010FFFF"}}},
      {" \t\r\n{ \"packages\" :\n[ { \"name\" : \"a\" , \"display_name\" : \"b\" } ]\r\n}\t \n", {{"a", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto response = decode_check_updates_response(c.body);
    // ASSERT leaves the test here on failure, because the next line dereferences the response. The
    // streamed error() is evaluated only when the assertion fails, so it is not called on a
    // response that holds a value.
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(packages_of(*response), c.expected);
  }
}

TEST(DecodeCheckUpdatesResponse, RefusesMalformedAnswersNamingFaultAndPosition) {
  struct Case {
    std::string body;
    std::string error;
  };
  // These pieces frame the parser's own messages for one-line bodies: prefix, column, value_error,
  // then the detail.
  const std::string prefix = "parse error at line 1, column ";
  const std::string value_error = ": syntax error while parsing value - ";
  // Columns count bytes from 1 and mostly point at the last byte read. In the first row the record
  // opens at column 14, "core" fills 22 to 27, and the missing key is noticed at the closing
  // brace, 28. A wrong array or object is reported at its opening bracket, a repeated key at its
  // closing quote, and an early end one past the last byte: 13 bytes give column 14. The bodies
  // with \0 need the s suffix; without it the one that starts with NUL would become the empty
  // body.
  const Case cases[] = {
      // Records.
      {R"({"packages":[{"name":"core"}]})", R"(missing key "display_name" at line 1, column 28)"},
      {R"({"packages":[{"display_name":"Core"}]})", R"(missing key "name" at line 1, column 36)"},
      {R"({"update":[]})", R"(missing key "packages" at line 1, column 13)"},
      {R"({"packages":null})", "invalid type: null, expected an array at line 1, column 16"},
      {R"({"packages":{}})", "invalid type: object, expected an array at line 1, column 13"},
      {R"({"packages":["core"]})", "invalid type: string, expected an object at line 1, column 19"},
      {R"({"packages":[["core","Core"]]})", "invalid type: array, expected an object at line 1, column 14"},
      {R"({"packages":[{"name":null,"display_name":"x"}]})",
       "invalid type: null, expected a string at line 1, column 25"},
      {R"({"packages":[{"name":"a","display_name":false}]})",
       "invalid type: boolean, expected a string at line 1, column 45"},
      // A number is reported at its last digit, whether a byte or the end of the body follows it.
      {R"({"packages":[{"name":12,"display_name":"x"}]})",
       "invalid type: number, expected a string at line 1, column 23"},
      {R"({"packages":[{"name":12)", "invalid type: number, expected a string at line 1, column 23"},
      {R"([{"packages":[]}])", "invalid type: array, expected an object at line 1, column 1"},
      {R"("packages")", "invalid type: string, expected an object at line 1, column 10"},
      // Repeated keys, also unknown ones and ones spelt differently.
      {R"({"packages":[],"packages":[]})", R"(duplicate key "packages" at line 1, column 25)"},
      {R"({"x":1,"x":{},"packages":[]})", R"(duplicate key "x" at line 1, column 10)"},
      {R"({"packages":[{"name":"a","n\u0061me":"b","display_name":"c"}]})",
       R"(duplicate key "name" at line 1, column 36)"},
      // Faults the parser itself finds.
      {"", "empty body"},
      {"\0{\"packages\":[]}"s, "unexpected NUL byte at line 1, column 1"},
      {" \n", "parse error at line 2, column 1" + value_error +
                  "unexpected end of input; expected '[', '{', or a literal"},
      {R"({"packages":[]} x)",
       prefix + "17" + value_error + "invalid literal; last read: '\"packages\":[]} x'; expected end of input"},
      {R"({"packages":[]}{})", prefix + "16" + value_error + "unexpected '{'; expected end of input"},
      {"{\"packages\":[]}\0"s, "unexpected NUL byte at line 1, column 16"},
      {"\xEF\xBB\xBF{\"packages\":[]}", "unexpected byte order mark at line 1, column 1"},
      {R"({"packages":[{"name":"a\x","display_name":"b"}]})",
       prefix + "25" + value_error + "invalid string: forbidden character after backslash; last read: '\"a\\x'"},
      {R"({"packages":[{"name":"\ud800","display_name":"b"}]})",
       prefix + "29" + value_error +
           "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
      {R"({"packages":[{"name":"\udc00\ud800","display_name":"b"}]})",
       prefix + "28" + value_error +
           "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF; last read: '\"\\udc00'"},
      {"{\"packages\":[{\"name\":\"\xED\xA0\x80\",\"display_name\":\"b\"}]}",
       prefix + "24" + value_error + "invalid string: ill-formed UTF-8 byte; last read: '\"\xED\xA0'"},
      {R"({"packages":[)", prefix + "14" + value_error + "unexpected end of input; expected '[', '{', or a literal"},
      // A number beyond the range of a double, even in a skipped value.
      {R"({"x":1e999,"packages":[]})", "number overflow parsing '1e999' at line 1, column 10"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the NUL, byte order mark and ill-formed UTF-8 bytes in these bodies,
    // which would garble a raw trace.
    SCOPED_TRACE(testing::PrintToString(c.body));
    EXPECT_EQ(error_of(c.body), c.error);
  }
}

TEST(DecodeCheckUpdatesResponse, CountsLinesAndColumnsInMultiLineBodies) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::string head = "{\n  \"packages\": [\n    {\"name\": \"core\", \"display_name\": \"Core\"}";
  const Case cases[] = {
      // A CR is no line break: it counts as a column of the line it starts.
      {head + ",\r\n\r    {\"name\": 12, \"display_name\": \"Web\"}\n  ]\n}\n",
       "invalid type: number, expected a string at line 4, column 16"},
      {head + ",\n    {\"name\": \"webui\",\n     \"name\": \"x\"}\n  ]\n}\n",
       R"(duplicate key "name" at line 5, column 11)"},
      {head + ",\n    {\"name\": \"webui\"\n    }\n  ]\n}\n", R"(missing key "display_name" at line 5, column 5)"},
      {head + "\n  ]\n}\n,", "parse error at line 6, column 1: syntax error while parsing value - "
                            "unexpected ','; expected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(error_of(c.body), c.error);
  }
}

// Nesting far deeper than any call stack could follow, inside a skipped value.
TEST(DecodeCheckUpdatesResponse, QuotesOnlyTheEndOfALongBadToken) {
  // The opening part takes 22 bytes and the x run 1048576, so the backslash is at column 1048599
  // and the q, where the fault shows, at 1048600. The message keeps the last 40 bytes of the
  // token, 38 x and the two of \q, after three dots.
  const std::string body = R"({"packages":[{"name":")" + std::string(1 << 20, 'x') + R"(\q"}]})";
  EXPECT_EQ(error_of(body),
            "parse error at line 1, column 1048600: syntax error while parsing value - invalid string: "
            "forbidden character after backslash; last read: '..."
            + std::string(38, 'x') + "\\q'");
}

TEST(DecodeCheckUpdatesResponse, SkipsDeeplyNestedValues) {
  constexpr std::size_t DEPTH = 1'000'000;
  // As many brackets close as open, so the body is valid. The packages come after the skipped
  // value, which shows that skipping stops at exactly the matching bracket.
  const std::string body = R"({"x":)" + std::string(DEPTH, '[') + std::string(DEPTH, ']') +
                           R"(,"packages":[{"name":"a","display_name":"b"}]})";
  const auto response = decode_check_updates_response(body);
  // The cut keeps a failure message short even if the error should quote much of this two-megabyte
  // body.
  ASSERT_TRUE(response.has_value()) << response.error().substr(0, 200);
  EXPECT_EQ(packages_of(*response), (Packages{{"a", "b"}}));
}

}  // namespace
}  // namespace pellory
