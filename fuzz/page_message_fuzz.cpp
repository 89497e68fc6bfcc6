// A status message's road to the page: the redirect target that carries it,
// resolved by the browser against the page it came from, sent back as a
// request target and read from its query. The first byte picks the kind,
// the rest is the text. The whole input is also read as a page's query.
//
// The target must be printable ASCII without "#", and the page must read
// back the text (after the UTF-8 repair that reading does) and the kind.

#include <array>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "fuzz_checks.hpp"
#include "web/messages.hpp"
#include "web/url.hpp"

namespace pellory {
namespace {

using fuzz::require;

constexpr std::array KINDS = {MessageKind::Success, MessageKind::Info, MessageKind::Warning,
                              MessageKind::Danger};

void check_round_trip(const PageMessage& message) {
  const std::string location = message_location(message);
  require(location.starts_with("/?msg="), "the target is the page with a query");
  for (char c : location)
    require(c > ' ' && c < 0x7F && c != '#', "the target is printable ASCII without #");

  const auto page = parse_special_url("http://localhost:8000/?msg=earlier&msg-type=danger");
  const auto followed = parse_url_with_base(location, *page);
  require(followed && followed->path == "/" && followed->query && !followed->fragment,
          "the browser follows the target to the page");
  const auto requested = resolve_request_target(followed->path + "?" + *followed->query);
  require(requested && requested->query, "the followed target reaches the page with its query");

  const PageMessageQuery read = read_page_message(*requested->query);
  require(read.msg == repair_utf8(message.text), "the page reads back the text");
  require(read.msg_type == kind_name(message.kind), "the page reads back the kind");
}

}  // namespace
}  // namespace pellory

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellory;
  const std::string_view input = fuzz::as_text(data, size);

  const PageMessageQuery read = read_page_message(input);
  fuzz::require(!read.msg || fuzz::is_utf8(*read.msg), "a message read from a query is UTF-8");
  fuzz::require(fuzz::is_utf8(read.msg_type), "a kind read from a query is UTF-8");

  if (input.empty()) return 0;
  const MessageKind kind = KINDS[static_cast<unsigned char>(input[0]) % KINDS.size()];
  check_round_trip({std::string(input.substr(1)), kind});
  return 0;
}
