#pragma once
// Status messages carried to the page in the redirect target's query.

#include <optional>
#include <string>
#include <string_view>

namespace pellory {

enum class MessageKind { Success, Info, Warning, Danger };

struct PageMessage {
  std::string text;
  MessageKind kind;
};

inline constexpr std::string_view DEFAULT_MSG_TYPE = "info";

// "success", "info", "warning", "danger": the suffix of the alert's class.
std::string_view kind_name(MessageKind kind);

// "/?msg=" + form-encoded text + "&msg-type=" + kind name.
std::string message_location(const PageMessage& message);

// What the page reads back from its URL's query: the first "msg" if any,
// and the first "msg-type" or DEFAULT_MSG_TYPE.
struct PageMessageQuery {
  std::optional<std::string> msg;
  std::string msg_type;
};

PageMessageQuery read_page_message(std::string_view query);

}  // namespace pellory
