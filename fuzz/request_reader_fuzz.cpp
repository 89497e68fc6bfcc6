// The reading of requests from a connection's bytes: heads checked line by
// line, framing, bodies, pipelining. The first input byte sets the size of
// the pieces the rest arrives in; then the input ends.
//
// Invariants: each request starts where the one before it ended (after at
// most two empty lines), so no body byte is read as a request; there are no
// more requests than ends of heads in the input; the bytes held stay within
// the limits, and so do each request's head and body; after a refusal or
// the end nothing more is read.

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_checks.hpp"
#include "http/request_reader.hpp"

namespace pellory {
namespace {

using fuzz::require;

// Small limits, so that inputs reach them.
constexpr ReadLimits LIMITS{.header_limit = 512, .body_limit = 1024};
// What the reader may hold: the limit and the room of one read.
constexpr std::size_t HELD_LIMIT = LIMITS.header_limit + 16 * 1024;

std::size_t count_head_ends(std::string_view bytes) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = bytes.find("\r\n\r\n", at)) != std::string_view::npos; at += 4)
    ++count;
  return count;
}

// Where the request that starts at offset begins its request line.
bool starts_request(std::string_view stream, std::size_t offset, const ReadRequest& request) {
  std::string_view rest = stream.substr(offset);
  for (int i = 0; i < 2 && rest.starts_with("\r\n"); ++i) rest.remove_prefix(2);
  return rest.starts_with(request.method + " " + request.target + " HTTP/");
}

void check(std::string_view stream, std::size_t piece) {
  RequestReader reader{LIMITS};
  std::size_t committed = 0;
  std::size_t requests = 0;
  std::size_t request_start = 0;  // offset in stream where the next request begins
  bool over = false;
  auto take = [&] {
    for (;;) {
      ReadStep step = reader.next();
      require(reader.buffered() <= HELD_LIMIT, "held bytes within the limits");
      switch (step.kind) {
        case ReadStep::Kind::NeedMore: return;
        case ReadStep::Kind::Continue: break;
        case ReadStep::Kind::Request: {
          require(starts_request(stream, request_start, step.request),
                  "a request starts where the one before ended");
          require(step.request.body.size() <= LIMITS.body_limit, "body within its limit");
          std::size_t head = 0;
          for (const auto& [name, value] : step.request.headers) head += name.size() + value.size();
          require(head <= LIMITS.header_limit, "head within its limit");
          ++requests;
          request_start = committed - reader.buffered();
          break;
        }
        case ReadStep::Kind::Refuse:
        case ReadStep::Kind::End:
          over = true;
          require(reader.next().kind == step.kind, "nothing after a refusal or the end");
          return;
      }
    }
  };
  for (std::string_view rest = stream; !rest.empty() && !over;) {
    std::span<char> space = reader.space();
    require(!space.empty(), "room for the next read");
    std::size_t size = std::min({space.size(), rest.size(), piece});
    std::memcpy(space.data(), rest.data(), size);
    reader.commit(size);
    committed += size;
    rest.remove_prefix(size);
    take();
  }
  if (!over) {
    reader.end_of_input();
    take();
  }
  require(requests <= count_head_ends(stream), "at most one request per head");
}

}  // namespace
}  // namespace pellory

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  pellory::check(pellory::fuzz::as_text(data + 1, size - 1), data[0] % 64 + 1);
  return 0;
}
