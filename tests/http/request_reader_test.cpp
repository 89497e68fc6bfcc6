/*
 * Feeds RequestReader input cut into chosen pieces and compares the steps it reports with lists
 * written out by hand. Both tests go through steps_of, which copies bytes into space(), commits
 * them and calls next() until the reader wants more. The first test looks at the steps alone, for
 * malformed, oversized and split input; the second also collects the parsed requests and checks
 * headers, body, version and keep-alive.
 */
#include "http/request_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace pellory {
namespace {

// The 3000 bytes of trailer used below lie between the two limits: past header_limit, yet short of
// body_limit.
constexpr ReadLimits LIMITS{.header_limit = 1024, .body_limit = 4096};

// Feeds the pieces one read at a time, then the end of input if asked,
// and writes down each step other than NeedMore: "GET /a", "100", "400",
// "end".
std::vector<std::string> steps_of(const std::vector<std::string>& pieces, bool end = false,
                                  std::vector<ReadRequest>* requests = nullptr) {
  RequestReader reader{LIMITS};
  std::vector<std::string> steps;
  // Drains what the bytes so far allow, since one read can complete several requests: get("/a") +
  // get("/b") in one piece gives two steps before NeedMore. False means the reader refused or
  // ended, and it is not called again after that.
  auto take = [&] {
    for (;;) {
      ReadStep step = reader.next();
      switch (step.kind) {
        case ReadStep::Kind::NeedMore: return true;
        case ReadStep::Kind::Continue: steps.push_back("100"); break;
        case ReadStep::Kind::Request:
          // The text is built before the move below takes the strings away.
          steps.push_back(step.request.method + " " + step.request.target);
          if (requests) requests->push_back(std::move(step.request));
          break;
        case ReadStep::Kind::Refuse: steps.push_back(std::to_string(step.status)); return false;
        case ReadStep::Kind::End: steps.push_back("end"); return false;
      }
    }
  };
  for (const std::string& piece : pieces) {
    // A piece larger than the space offered goes in over several rounds, with a drain after each.
    // This relies on space() offering at least one byte after a drain, or rest would never shrink.
    // An empty piece feeds nothing.
    for (std::string_view rest = piece; !rest.empty();) {
      std::span<char> space = reader.space();
      std::size_t size = std::min(space.size(), rest.size());
      std::memcpy(space.data(), rest.data(), size);
      reader.commit(size);
      rest.remove_prefix(size);
      if (!take()) return steps;
    }
  }
  // Reached only when no step has refused the input, so "end" or a "400" for a cut-off head comes
  // last.
  if (end) {
    reader.end_of_input();
    take();
  }
  return steps;
}

const std::string HOST = "Host: localhost:8000\r\n";

// Each entry in fields must bring its own CRLF, because the blank line that ends the head is
// appended straight after it.
std::string get(std::string_view target, std::string_view version = "HTTP/1.1",
                std::string_view fields = "") {
  return "GET " + std::string(target) + " " + std::string(version) + "\r\n" + HOST +
         std::string(fields) + "\r\n";
}

TEST(RequestReader, RefusesMalformedHeadsAsSoonAsTheyShow) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool end;
    // The complete list, so a step too many fails the case as much as a missing one.
    std::vector<std::string> steps;
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const Case cases[] = {
      {"whole", {get("/a") + get("/b")}, false, {"GET /a", "GET /b"}},
      {"byte by byte", {"\r", "\n", "G", "ET /a HTTP/1.1\r", "\n", HOST, "\r", "\n"}, false, {"GET /a"}},
      {"bare LF", {"GET /a HTTP/1.1\n"}, false, {"400"}},
      {"bare LF after the request line", {"GET /a HTTP/1.1\r\nHost: x\n"}, false, {"400"}},
      {"bare CR", {"GET /a HTTP/1.1\rHost: x"}, false, {"400"}},
      {"a bad field line, once the head ends",
       {"GET /a HTTP/1.1\r\nGarbage\r\n", "\r\n"}, false, {"400"}},
      {"a space in the target", {"GET /foo bar/ HTTP/1.1\r\n"}, false, {"400"}},
      {"HTTP/1.2 is 1.1", {get("/a", "HTTP/1.2")}, false, {"GET /a"}},
      {"HTTP/2.0", {"GET / HTTP/2.0\r\n"}, false, {"505"}},
      {"three empty lines first", {"\r\n\r\n\r\n" + get("/a")}, false, {"400"}},
      {"a head that never ends", {"GET / HTTP/1.1\r\n" + HOST}, true, {"400"}},
      {"the end between requests", {get("/a"), "\r\n"}, true, {"GET /a", "end"}},
      {"a head over the limit", {"GET / HTTP/1.1\r\nX: " + std::string(2000, 'a')}, false, {"431"}},
      {"an endless chunk size",
       {get("/a", "HTTP/1.1", chunked) + std::string(3000, '1')}, false, {"400"}},
      {"an endless chunk extension",
       {get("/a", "HTTP/1.1", chunked) + "1;" + std::string(3000, 'e')}, false, {"400"}},
      {"an endless trailer",
       {get("/a", "HTTP/1.1", chunked) + "0\r\n", std::string(3000, 'T')}, false, {"400"}},
      {"many trailer fields",
       {get("/a", "HTTP/1.1", chunked) + "0\r\n", [] {
          // Stops at 500 fields of six bytes, 3000 in all. Each line is short and well formed,
          // unlike the single long one in the case before, so only their sum can be refused.
          std::string many;
          while (many.size() < 3000) many += "T: a\r\n";
          return many;
        }()},
       false, {"400"}},
      {"a body over the limit",
       {get("/a", "HTTP/1.1", "Content-Length: 5000\r\n")}, false, {"413"}},
      {"100-continue", {get("/a", "HTTP/1.1", "Content-Length: 2\r\nExpect: 100-continue\r\n"), "ab"},
       false, {"100", "GET /a"}},
      {"100-continue with the body in the same read",
       {get("/a", "HTTP/1.1", "Content-Length: 2\r\nExpect: 100-continue\r\n") + "ab" + get("/b")},
       false, {"100", "GET /a", "GET /b"}},
      {"100-continue without a body",
       {get("/a", "HTTP/1.1", "Content-Length: 0\r\nExpect: 100-continue\r\n") + get("/b")}, false,
       {"GET /a", "GET /b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(steps_of(c.pieces, c.end), c.steps);
  }
}

TEST(RequestReader, TakesTheHeadsFieldsOnlyAndTheBodyWhole) {
  std::vector<ReadRequest> requests;
  // The chunk "abc" is split between two reads, and its trailer repeats Host with another value,
  // which must not reach the headers. The next request follows the trailer's blank line in the
  // same piece.
  std::vector<std::string> steps = steps_of(
      {get("/a", "HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "3\r\nab",
       "c\r\n0\r\nHost: evil.example\r\nX-Trailer: 1\r\n\r\n" + get("/b", "HTTP/1.0") +
           get("/c", "HTTP/1.2")},
      false, &requests);
  // Fatal on a mismatch, because the lines below index three requests.
  ASSERT_EQ(steps, (std::vector<std::string>{"GET /a", "GET /b", "GET /c"}));
  const decltype(requests[0].headers) head = {{"Host", "localhost:8000"},
                                              {"Transfer-Encoding", "chunked"}};
  EXPECT_EQ(requests[0].headers, head);
  EXPECT_EQ(requests[0].body, "abc");
  EXPECT_TRUE(requests[0].keep_alive);
  // Versions are major times ten plus minor: HTTP/1.0 gives 10 and closes by default, while
  // HTTP/1.2 is taken as 11 and stays open.
  EXPECT_EQ(requests[1].version, 10u);
  EXPECT_FALSE(requests[1].keep_alive);
  EXPECT_EQ(requests[2].version, 11u);
  EXPECT_TRUE(requests[2].keep_alive);
}

}  // namespace
}  // namespace pellory
