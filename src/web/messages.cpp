#include "web/messages.hpp"

#include <utility>

#include "web/form_urlencoded.hpp"

namespace pellory {

std::string_view kind_name(MessageKind kind) {
  switch (kind) {
    case MessageKind::Success: return "success";
    case MessageKind::Info: return "info";
    case MessageKind::Warning: return "warning";
    case MessageKind::Danger: return "danger";
  }
  // Reaching this is undefined behaviour, so a new kind needs its own case above.
  std::unreachable();
}

std::string message_location(const PageMessage& message) {
  std::string location = "/?msg=";
  append_form_component(location, message.text);
  location += "&msg-type=";
  location += kind_name(message.kind);
  return location;
}

// Each key is taken from its first pair; later repeats are ignored.
PageMessageQuery read_page_message(std::string_view query) {
  PageMessageQuery result{std::nullopt, std::string(DEFAULT_MSG_TYPE)};
  // msg_type starts with the default, so its value cannot show whether the key was already seen.
  bool msg_type_seen = false;
  for (auto& [name, value] : parse_form_urlencoded(query)) {
    if (name == "msg" && !result.msg) {
      result.msg = std::move(value);
    } else if (name == "msg-type" && !msg_type_seen) {
      result.msg_type = std::move(value);
      msg_type_seen = true;
    }
  }
  return result;
}

}  // namespace pellory
