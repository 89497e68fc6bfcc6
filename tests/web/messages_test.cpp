#include "web/messages.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pellory {
namespace {

// The round trip loops over this list. Nothing ties it to the enum, so a new kind has to be added
// here by hand to be covered.
constexpr MessageKind ALL_KINDS[] = {MessageKind::Success, MessageKind::Info, MessageKind::Warning,
                                     MessageKind::Danger};

TEST(KindName, NamesEveryKind) {
  EXPECT_EQ(kind_name(MessageKind::Success), "success");
  EXPECT_EQ(kind_name(MessageKind::Info), "info");
  EXPECT_EQ(kind_name(MessageKind::Warning), "warning");
  EXPECT_EQ(kind_name(MessageKind::Danger), "danger");
}

TEST(MessageLocation, FormEncodesTheText) {
  EXPECT_EQ(message_location({"No updates available for box 1", MessageKind::Info}),
            "/?msg=No+updates+available+for+box+1&msg-type=info");
  // The "&" and "=" of the text must be escaped. Written raw, the query would hold
  // msg-type=success before msg-type=danger, and the reader, which takes the first of each key,
  // would report "success".
  EXPECT_EQ(message_location({"x&msg-type=success", MessageKind::Danger}),
            "/?msg=x%26msg-type%3Dsuccess&msg-type=danger");
  EXPECT_EQ(message_location({"caf\xC3\xA9", MessageKind::Success}), "/?msg=caf%C3%A9&msg-type=success");
  EXPECT_EQ(message_location({"", MessageKind::Warning}), "/?msg=&msg-type=warning");
}

TEST(ReadPageMessage, TakesTheFirstOfEachKey) {
  struct Case {
    std::string query;
    // nullopt means that the key is absent, while a bare "msg" gives an empty text.
    std::optional<std::string> msg;
    std::string msg_type;
  };
  // Keys are matched after decoding and with their case: "m%73g" is msg, but "msg+" decodes to
  // "msg " with a space and matches nothing. The "info" default stands in only for an absent
  // msg-type; an empty or unknown value comes back as written.
  const Case cases[] = {
      {"", std::nullopt, "info"},
      {"msg=hello&msg-type=success", "hello", "success"},
      {"msg=No+updates+available+for+box+1&msg-type=info", "No updates available for box 1", "info"},
      {"msg=a&msg=b", "a", "info"},
      {"msg-type=warning&msg=x", "x", "warning"},
      {"msg-type=danger&msg-type=success", std::nullopt, "danger"},
      {"msg", "", "info"},
      {"&&msg=x&", "x", "info"},
      {"msg=a%2Bb+c", "a+b c", "info"},
      {"msg=%FF", "\uFFFD", "info"},
      {"msg=%C3%A9%e2%82%ac", "\xC3\xA9\xE2\x82\xAC", "info"},
      {"msg=100%", "100%", "info"},
      {"MSG=x&Msg-Type=success", std::nullopt, "info"},
      {"m%73g=x&msg%2Dtype=warning", "x", "warning"},
      {"msg+=x&msg-type+=warning", std::nullopt, "info"},
      {"msg=x&msg-type=", "x", ""},
      {"msg-type=not-a-kind", std::nullopt, "not-a-kind"},
      {"msg=x%26msg-type%3Dsuccess&msg-type=danger", "x&msg-type=success", "danger"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const PageMessageQuery read = read_page_message(c.query);
    EXPECT_EQ(read.msg, c.msg);
    EXPECT_EQ(read.msg_type, c.msg_type);
  }
}

// The target must stay plain ASCII without "#" (which would start a fragment)
// and give back exactly the text and the kind.
TEST(MessageLocation, ReadsBackThroughThePageQuery) {
  // The second literal is split before the "e" because a hex escape takes every hex digit that
  // follows: "\x9Fe" would be read as one escape that is too large for a char.
  const std::string texts[] = {
      "&msg-type=success",
      "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
      "1+1=2",
      "100%",
      "%41 is not A",
      "a=b&c=d",
      "  two  spaces  ",
      "#top?x",
      "",
  };
  for (const auto& text : texts) {
    for (const MessageKind kind : ALL_KINDS) {
      SCOPED_TRACE(text + " / " + std::string(kind_name(kind)));
      const std::string location = message_location({text, kind});
      for (const char c : location) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first comparison;
        // where it is unsigned they fail the second.
        EXPECT_TRUE(c > ' ' && c < 0x7F && c != '#') << "byte " << static_cast<int>(c);
      }
      ASSERT_TRUE(location.starts_with("/?"));
      const PageMessageQuery read = read_page_message(std::string_view(location).substr(2));
      EXPECT_EQ(read.msg, text);
      EXPECT_EQ(read.msg_type, kind_name(kind));
    }
  }
}

}  // namespace
}  // namespace pellory
