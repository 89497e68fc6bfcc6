#pragma once
// The tool's one page: what it shows and how it is written.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "discovery/host.hpp"
#include "http/http_answer.hpp"

namespace pellory {

inline constexpr std::uint64_t RELOAD_PERIOD_MS = 500;
inline constexpr std::uint64_t HEARTBEAT_PERIOD_MS = 1000;

// One rendering's record. The lists view the scan state, so the page is
// built and rendered while the state's lock is held.
struct IndexPage {
  std::string_view version;
  std::uint64_t reload_period_ms = RELOAD_PERIOD_MS;
  std::uint64_t heartbeat_period_ms = HEARTBEAT_PERIOD_MS;
  std::span<const Host> hosts;
  std::span<const std::string> errors;
  std::optional<std::string> msg;
  std::string msg_type;
  bool scanning = true;
};

// The whole page text; every value in it passes through escape_html.
std::string render_index_page(const IndexPage& page);

// The page as the answer to GET "/": status 200, its one Content-Type, and
// the headers that keep other origins from framing it.
HttpAnswer index_page_answer(std::string html);

}  // namespace pellory
