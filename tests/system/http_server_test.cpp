// The HTTP server under the request loop: connections, keep-alive, slow and
// hostile clients, limits, and failures of accepting and writing.

#include <algorithm>
#include <fmt/format.h>
#include <thread>

#include "harness.hpp"
#include "http_client.hpp"

namespace pellory {
namespace {

using namespace std::chrono_literals;

class HttpServerTest : public ServingTest {
 protected:
  std::expected<Response, std::string> heartbeat(Duration timeout = 5s) {
    return fetch(port, request("GET", "/heartbeat", port), timeout);
  }
};

// Status of the next answer on the connection; 0 and a failure if none.
int next_status(Connection& connection) {
  std::expected<Response, std::string> response = connection.read_response();
  EXPECT_TRUE(response) << response.error();
  return response ? response->status : 0;
}

// "METHOD target" of the first request in bytes, after any empty lines.
std::string first_request_line(std::string_view bytes) {
  while (bytes.starts_with("\r\n")) bytes.remove_prefix(2);
  return std::string(bytes.substr(0, bytes.find(" HTTP/")));
}

std::size_t count_requests(const std::vector<std::string>& lines) {
  return std::ranges::count_if(
      lines, [](const std::string& line) { return line.starts_with("[DEBUG] Request: "); });
}

std::size_t count_requests(const Tool& tool) { return count_requests(tool.lines()); }

// The loop's request lines so far.
std::vector<std::string> logged_requests(const Tool& tool) {
  std::vector<std::string> requests;
  for (const std::string& line : tool.lines())
    if (line.starts_with("[DEBUG] Request: ")) requests.push_back(line);
  return requests;
}

// A heartbeat of its own marks the end of case i in the log, and keeps the
// tool from its idle end; its line joins the expected ones once logged.
::testing::AssertionResult mark_end_of_case(Tool& tool, std::uint16_t port, std::size_t i,
                                            std::vector<std::string>& expected) {
  std::string mark = fmt::format("/heartbeat?after={}", i);
  if (fetch(port, request("GET", mark, port)).value_or(Response{}).status != 200)
    return ::testing::AssertionFailure() << "no answer to " << mark;
  expected.push_back("[DEBUG] Request: GET " + mark);
  if (!tool.wait_for_line(expected.back(), 2s)) return ::testing::AssertionFailure();
  return ::testing::AssertionSuccess();
}

// Writes pipelined heartbeats without reading any answer until the server
// stops taking them. Past 64 KiB of requests their answers no longer fit
// into the capped buffers, so the server's writes block, at the latest
// when it has worked through what it read. Returns when the loop took its
// last request, the start of its blocked write.
std::optional<Clock::time_point> fill_until_server_blocks(Connection& connection, Tool& tool,
                                                          std::uint16_t port) {
  constexpr std::size_t ENOUGH = 64 * 1024;
  std::string one = request("GET", "/heartbeat", port);
  std::string many;
  while (many.size() < 8 * ENOUGH) many += one;
  std::size_t sent = 0;
  Clock::time_point deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    std::size_t more = connection.send_some(std::string_view(many).substr(sent), 300ms);
    sent += more;
    if (more == 0 && sent >= ENOUGH) break;
  }
  std::size_t taken = 0;
  Clock::time_point last_taken = Clock::now();
  while (Clock::now() < deadline && (taken == 0 || Clock::now() - last_taken < 1s)) {
    if (std::size_t now_taken = count_requests(tool); now_taken != taken) {
      taken = now_taken;
      last_taken = Clock::now();
    }
    std::this_thread::sleep_for(50ms);
  }
  if (taken > 0 && Clock::now() < deadline) return last_taken;
  ADD_FAILURE() << "the server did not block; " << sent << " bytes sent, " << taken
                << " requests taken\n"
                << tool.transcript();
  return std::nullopt;
}

//--- connections -----------------------------------------------------------

TEST_F(HttpServerTest, AnswersRequestsOfOneConnectionInOrder) {
  std::expected<Connection, std::string> connection = Connection::open(port);
  ASSERT_TRUE(connection) << connection.error();
  const std::string_view targets[] = {"/heartbeat", "/nope", "/heartbeat"};
  const std::vector<int> expected = {200, 404, 200};

  std::vector<int> one_by_one;
  for (std::string_view target : targets) {
    ASSERT_TRUE(connection->send(request("GET", target, port)));
    one_by_one.push_back(next_status(*connection));
  }
  EXPECT_EQ(one_by_one, expected);

  std::string pipelined;
  for (std::string_view target : targets) pipelined += request("GET", target, port);
  ASSERT_TRUE(connection->send(pipelined));
  std::vector<int> in_one_write;
  for (std::size_t i = 0; i < expected.size(); ++i)
    in_one_write.push_back(next_status(*connection));
  EXPECT_EQ(in_one_write, expected);
  EXPECT_FALSE(connection->read_closed(200ms));
}

TEST_F(HttpServerTest, ClosesAfterTheAnswerWhenTheClientDoesNotKeepAlive) {
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"Connection: close", request("GET", "/heartbeat", port, "Connection: close\r\n")},
      {"HTTP/1.0", fmt::format("GET /heartbeat HTTP/1.0\r\nHost: localhost:{}\r\n\r\n", port)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<Connection, std::string> connection = Connection::open(port);
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(connection->send(c.request));
    std::expected<Response, std::string> response = connection->read_response();
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(connection->read_closed(2s));
  }
}

TEST_F(HttpServerTest, SlowClientsDoNotDelayOthers) {
  std::expected<Connection, std::string> silent = Connection::open(port);
  std::expected<Connection, std::string> halfway = Connection::open(port);
  ASSERT_TRUE(silent && halfway);
  ASSERT_TRUE(halfway->send("GET /heartb"));

  std::expected<Response, std::string> response = heartbeat(1s);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
}

// Connections that each send half a request line and wait must not keep
// the browser out: at the cap, the one silent longest makes room.
TEST_F(HttpServerTest, AdmitsANewConnectionPast64HalfSentRequests) {
  std::vector<Connection> crowd;
  for (int i = 0; i < 64; ++i) {
    std::expected<Connection, std::string> connection = Connection::open(port);
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(connection->send("GET /heartb"));
    crowd.push_back(std::move(*connection));
  }
  // Once the 64th has its answer, the server has taken all of them.
  ASSERT_TRUE(crowd.back().send(fmt::format("eat HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", port)));
  ASSERT_EQ(next_status(crowd.back()), 200);

  std::expected<Response, std::string> browser = heartbeat(2s);
  ASSERT_TRUE(browser) << browser.error() << "\n" << tool->transcript();
  EXPECT_EQ(browser->status, 200);
  EXPECT_TRUE(crowd.front().read_closed(2s));
  EXPECT_FALSE(crowd[1].read_closed(0ms));
}

//--- rejected requests -----------------------------------------------------

// Heads over the limits, heads that a lenient reader would take one way and
// a strict one another way, and ones that never end: each is answered at
// once and its connection closed, and none reaches the loop, except where
// the head is sound (a later HTTP/1 minor version, fields in a chunked
// body's trailer). The endless ones leave the program's memory where it was.
TEST_F(HttpServerTest, AnswersMalformedHeadsAtOnceAndRoutesNothingOfThem) {
  const std::string host = fmt::format("Host: localhost:{}\r\n", port);
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  auto beat = [&](std::string_view name, std::string_view version, std::string_view fields) {
    return fmt::format("GET /heartbeat?case={} {}\r\n{}\r\n", name, version, fields);
  };
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    bool routed = false;
    bool then_end = false;       // the client then ends its side
    char endless_filler = '\0';  // then this byte without end
  };
  const Case cases[] = {
      {"a head over 32 KiB",
       request("GET", "/big-header", port, "X-Filler: " + std::string(40 * 1024, 'a') + "\r\n"),
       431},
      // Only the head: the server refuses before the body comes.
      {"a body over 64 KiB", request("POST", "/big-body", port, "Content-Length: 70000\r\n"), 413},
      {"no request line", "GARBAGE\r\n\r\n", 400},
      {"HTTP/9", "GET / HTTP/9\r\n\r\n", 400},
      {"bare LF", fmt::format("GET /heartbeat HTTP/1.1\nHost: localhost:{}\n\n", port), 400},
      {"bare CR", fmt::format("GET /heartbeat HTTP/1.1\rHost: localhost:{}\r\n\r\n", port), 400},
      {"a head without its end", "GET /heartbeat HTTP/1.1\r\n" + host, 400, false, true},
      {"a space in the target", "GET /foo bar/ HTTP/1.1\r\n", 400},
      {"HTTP/1.2", beat("http-1.2", "HTTP/1.2", host), 200, true},
      {"HTTP/2.0", beat("http-2.0", "HTTP/2.0", host), 505},
      {"HTTP/5.6", beat("http-5.6", "HTTP/5.6", host), 505},
      {"two Hosts", beat("two-hosts", "HTTP/1.1", host + host), 400},
      {"an empty Host", beat("empty-host", "HTTP/1.1", "Host:\r\n"), 400},
      {"Host only in the trailer",
       beat("trailer-host", "HTTP/1.1", chunked) + "0\r\n" + host + "\r\n", 403, true},
      {"another Host in the trailer",
       beat("trailer-evil", "HTTP/1.1", host + chunked) + "0\r\nHost: evil.example\r\n\r\n", 200,
       true},
      {"an endless chunk size", beat("endless-size", "HTTP/1.1", host + chunked), 400, false, false,
       '1'},
      {"an endless chunk extension", beat("endless-extension", "HTTP/1.1", host + chunked) + "1;",
       400, false, false, 'x'},
      {"an endless trailer", beat("endless-trailer", "HTTP/1.1", host + chunked) + "0\r\nX: ", 400,
       false, false, 'x'},
  };
  const std::string filler_piece(64 * 1024, '\0');
  std::vector<std::string> expected_requests;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::uintmax_t peak_before = tool->peak_memory_bytes();
    std::expected<Connection, std::string> connection = Connection::open(port);
    ASSERT_TRUE(connection) << connection.error();
    // The server may answer and close before it has read everything.
    (void)connection->send(c.bytes);
    if (c.then_end) connection->shutdown_send();
    if (c.endless_filler) {
      std::string piece(filler_piece.size(), c.endless_filler);
      for (std::size_t sent = 0; sent < (16u << 20);) {
        std::size_t more = connection->send_some(piece, 500ms);
        if (more == 0) break;
        sent += more;
      }
    }
    std::expected<Response, std::string> response = connection->read_response(2s);
    ASSERT_TRUE(response) << response.error() << "\n" << tool->transcript();
    EXPECT_EQ(response->status, c.status);
    if (c.routed) {
      EXPECT_EQ(response->version, "HTTP/1.1");
      expected_requests.push_back("[DEBUG] Request: " + first_request_line(c.bytes));
    } else {
      EXPECT_TRUE(connection->read_closed(2s));
    }
    if (c.endless_filler) {
      // Well below the 16 MiB sent, and above what a sanitizer's allocator
      // adds of its own from case to case.
      EXPECT_LE(tool->peak_memory_bytes(), peak_before + (4u << 20)) << "the peak grew";
    }
    ASSERT_TRUE(mark_end_of_case(*tool, port, i, expected_requests));
  }
  EXPECT_EQ(logged_requests(*tool), expected_requests);
}

TEST_F(HttpServerTest, SendsContinueBeforeTheBodyIsSent) {
  std::expected<Connection, std::string> connection = Connection::open(port);
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE(
      connection->send(request("POST", "/anything", port,
                               fmt::format("Origin: http://localhost:{}\r\n"
                                           "Content-Type: application/x-www-form-urlencoded\r\n"
                                           "Content-Length: 7\r\nExpect: 100-continue\r\n",
                                           port))));
  std::expected<Response, std::string> interim = connection->read_response(3s);
  ASSERT_TRUE(interim) << interim.error();
  EXPECT_EQ(interim->version, "HTTP/1.1");
  EXPECT_EQ(interim->status, 100);

  ASSERT_TRUE(connection->send("a=b&c=d"));
  std::expected<Response, std::string> final_answer = connection->read_response();
  ASSERT_TRUE(final_answer) << final_answer.error();
  EXPECT_EQ(final_answer->status, 404);
}

// Requests whose end a client or a proxy could see elsewhere than the server
// (request smuggling), and the empty lines a client may send before a
// request. Each refused request would start a scan if it were routed, and
// the bytes after it hold another, hidden one: the server must answer the
// refusal, close, and route neither.
TEST_F(HttpServerTest, RefusesAmbiguousFramingBeforeTheBodyAndRoutesNothingOfIt) {
  // The first scan has ended, so a routed POST /scan would start a second.
  ASSERT_TRUE(tool->wait_for_lines("[INFO] Found hosts: ", 10, 10s, Match::Prefix));
  auto scan = [&](std::string_view headers, std::string_view body = "") {
    return request("POST", "/scan", port, headers) + std::string(body);
  };
  auto heartbeat = [&](std::string_view name, std::string_view headers = "",
                       std::string_view body = "") {
    return request("GET", fmt::format("/heartbeat?case={}", name), port, headers) +
           std::string(body);
  };
  const std::string host = fmt::format("Host: localhost:{}\r\n", port);
  const std::string hidden = request("POST", "/scan?hidden", port, "Content-Length: 0\r\n");
  const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    int status;  // 200: routed, and the connection kept
  };
  const Case cases[] = {
      {"gzip", scan("Transfer-Encoding: gzip\r\n"), 400},
      {"gzip, then a length",
       scan("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello"), 400},
      {"a length, then gzip",
       scan("Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", "hello"), 400},
      {"xchunked", scan("Transfer-Encoding: xchunked\r\n", chunks), 400},
      {"identity", scan("Transfer-Encoding: identity\r\n"), 400},
      {"empty value", scan("Transfer-Encoding: \r\n"), 400},
      {"chunked not last", scan("Transfer-Encoding: chunked, gzip\r\n", chunks), 400},
      {"empty element", scan("Transfer-Encoding: , chunked\r\n", chunks), 400},
      {"chunked twice", scan("Transfer-Encoding: chunked, chunked\r\n", chunks), 400},
      {"gzip, chunked", scan("Transfer-Encoding: gzip, chunked\r\n", chunks), 501},
      {"GZip ,<tab>Chunked", scan("Transfer-Encoding: GZip ,\tChunked \r\n", chunks), 501},
      {"gzip, chunked, with 100-continue",
       scan("Transfer-Encoding: gzip, chunked\r\nExpect: 100-continue\r\n"), 501},
      {"TE.CL", scan("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", chunks), 400},
      {"CL.TE", scan("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", chunks), 400},
      {"TE.TE, chunked first",
       scan("Transfer-Encoding: chunked\r\nTransfer-Encoding: xchunked\r\n", chunks), 400},
      {"TE.TE, xchunked first",
       scan("Transfer-Encoding: xchunked\r\nTransfer-Encoding: chunked\r\n", chunks), 400},
      {"gzip and chunked in two fields",
       scan("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunks), 400},
      {"space before the colon", scan("Transfer-Encoding : chunked\r\n", chunks), 400},
      {"tab before the colon", scan("Transfer-Encoding\t: chunked\r\n", chunks), 400},
      {"two lengths, longer first",
       scan("Content-Length: 5\r\nContent-Length: 0\r\n", "hello"), 400},
      {"two lengths, shorter first",
       scan("Content-Length: 0\r\nContent-Length: 5\r\n", "hello"), 400},
      {"chunked in HTTP/1.0",
       "POST /scan HTTP/1.0\r\n" + host +
           "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks,
       400},
      {"folded field", scan("X-Note: a\r\n b\r\nContent-Length: 0\r\n"), 400},
      {"folded Host",
       fmt::format("POST /scan HTTP/1.1\r\nHost:\r\n\tlocalhost:{}\r\nContent-Length: 0\r\n\r\n",
                   port),
       400},
      {"folded Transfer-Encoding", scan("Transfer-Encoding:\r\n chunked\r\n", chunks), 400},
      {"space before the first field",
       "POST /scan HTTP/1.1\r\n " + host + "Content-Length: 0\r\n\r\n", 400},
      {"three empty lines first", "\r\n\r\n\r\n" + scan("Content-Length: 0\r\n"), 400},
      {"one empty line first", "\r\n" + heartbeat("one-empty-line"), 200},
      {"two empty lines first", "\r\n\r\n" + heartbeat("two-empty-lines"), 200},
      {"chunked", heartbeat("chunked", "Transfer-Encoding: chunked\r\n", chunks), 200},
      {"Chunked with spaces",
       heartbeat("Chunked", "Transfer-Encoding:  Chunked\t\r\n", chunks), 200},
  };
  std::vector<std::string> expected_requests;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::expected<Connection, std::string> connection = Connection::open(port);
    ASSERT_TRUE(connection) << connection.error();
    if (c.status == 200) {
      // Kept open, and a next request, after an empty line, is read too.
      std::string next = fmt::format("\r\nGET /heartbeat?next={} HTTP/1.1\r\n{}\r\n", i, host);
      ASSERT_TRUE(connection->send(c.bytes + next));
      EXPECT_EQ(next_status(*connection), 200);
      EXPECT_EQ(next_status(*connection), 200);
      EXPECT_FALSE(connection->read_closed(100ms));
      expected_requests.push_back("[DEBUG] Request: " + first_request_line(c.bytes));
      expected_requests.push_back(fmt::format("[DEBUG] Request: GET /heartbeat?next={}", i));
    } else {
      // The server may answer and close before it has read everything.
      (void)connection->send(c.bytes + hidden);
      std::expected<Response, std::string> response = connection->read_response();
      ASSERT_TRUE(response) << response.error() << "\n" << tool->transcript();
      EXPECT_EQ(response->status, c.status);
      EXPECT_TRUE(connection->read_closed(2s));
      EXPECT_FALSE(connection->read_response(100ms)) << "a second answer";
    }
    ASSERT_TRUE(mark_end_of_case(*tool, port, i, expected_requests));
  }
  EXPECT_EQ(logged_requests(*tool), expected_requests);
  EXPECT_EQ(tool->count_lines("[INFO] Scan attempt 1/10"), 1u);
}

// The head is checked once all of it has come, however it was split.
TEST_F(HttpServerTest, ReadsHeadsThatArriveInPieces) {
  const std::string beat = request("GET", "/heartbeat", port);
  std::vector<std::string> bytewise;
  for (char c : "\r\n\r\n" + beat + "\r\n" + beat) bytewise.emplace_back(1, c);
  std::string head = beat.substr(0, beat.size() - 2);  // without the blank line
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<int> statuses;
  };
  const Case cases[] = {
      {"byte by byte, with empty lines", bytewise, {200, 200}},
      {"line breaks split", {"\r", "\n\r", "\n" + head + "\r", "\n\r", "\n"}, {200}},
      {"a folded line in the next piece", {head + "X-Note: a\r\n", " b\r\n\r\n"}, {400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<Connection, std::string> connection = Connection::open(port);
    ASSERT_TRUE(connection) << connection.error();
    for (const std::string& piece : c.pieces) {
      ASSERT_TRUE(connection->send(piece));
      std::this_thread::sleep_for(1ms);
    }
    std::vector<int> statuses;
    for (std::size_t i = 0; i < c.statuses.size(); ++i)
      statuses.push_back(next_status(*connection));
    EXPECT_EQ(statuses, c.statuses);
  }
}

// A target can hold bytes that Beast lets through: none of them may end the
// log line or hide what the client sent.
TEST_F(HttpServerTest, WritesHiddenCharactersOfATargetAsEscapes) {
  std::string target = "/\xE2\x80\xA8[ERROR]forged\xE2\x80\xAE\xC2\x85\xFF%0A";
  std::expected<Response, std::string> response = fetch(port, request("GET", target, port));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 404);
  EXPECT_TRUE(tool->wait_for_line(
      "[DEBUG] Request: GET /\\u{2028}[ERROR]forged\\u{202e}\\u{85}\\xff%0A", 2s));
  EXPECT_EQ(tool->output().find("\xE2\x80\xA8"), std::string::npos);
}

//--- failures --------------------------------------------------------------

// Not a HttpServerTest: the program needs a limit of its own.
class AcceptFailureTest : public SystemTest {};

TEST_F(AcceptFailureTest, AcceptFailuresAreLoggedAndServingResumes) {
  ToolOptions options;
  options.max_open_files = 24;
  Tool& tool = start_tool(options);
  std::optional<std::uint16_t> port = tool.wait_for_port();
  ASSERT_TRUE(port);
  std::vector<Connection> crowd;
  for (int i = 0; i < 40; ++i) {
    std::expected<Connection, std::string> connection = Connection::open(*port);
    ASSERT_TRUE(connection) << connection.error();
    crowd.push_back(std::move(*connection));
  }
  std::optional<std::string> error =
      tool.wait_for_line("[ERROR] Request error: ", 5s, Match::Prefix);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("Too many open files"), std::string::npos) << *error;

  crowd.clear();
  std::expected<Response, std::string> response = fetch(*port, request("GET", "/heartbeat", *port));
  ASSERT_TRUE(response) << response.error() << "\n" << tool.transcript();
  EXPECT_EQ(response->status, 200);
}

TEST_F(HttpServerTest, WriteFailuresAreLoggedAndServingGoesOn) {
  ASSERT_TRUE(cap_tcp_buffers());
  std::expected<Connection, std::string> greedy = Connection::open(port, 4096);
  ASSERT_TRUE(greedy) << greedy.error();
  ASSERT_TRUE(fill_until_server_blocks(*greedy, *tool, port));
  greedy->reset();

  std::optional<std::string> error =
      tool->wait_for_line("[ERROR] Response error: ", 5s, Match::Prefix);
  ASSERT_TRUE(error);
  std::expected<Response, std::string> response = heartbeat();
  ASSERT_TRUE(response) << response.error() << "\n" << tool->transcript();
  EXPECT_EQ(response->status, 200);
}

}  // namespace
}  // namespace pellory
