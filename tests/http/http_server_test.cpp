// The server in this process, on a loopback port of its own, with short
// time-outs: what it does with requests the main thread holds, drops or
// answers, and with clients that go silent or stop reading.

#include "http/http_server.hpp"

#include <gtest/gtest.h>

#include <concepts>
#include <fmt/format.h>
#include <thread>
#include <utility>

#include "http/loopback_server.hpp"
#include "http_client.hpp"

namespace pellory {
namespace {

using namespace std::chrono_literals;

// A request can be answered only by handing it over, and never copied, so
// the compiler refuses a second answer to the same request object.
template <class Request>
concept answerable = requires(HttpServer& server, Request&& request, HttpAnswer answer) {
  server.respond(std::forward<Request>(request), answer);
};
static_assert(answerable<HttpRequest>);
static_assert(!answerable<HttpRequest&>);
static_assert(!answerable<const HttpRequest&>);
static_assert(!std::copy_constructible<HttpRequest> && !std::copy_constructible<AnswerHandle>);
static_assert(std::movable<HttpRequest>);

constexpr ServerLimits SHORT{.silence_timeout = 300ms,
                             .write_timeout = 300ms,
                             .linger_timeout = 300ms,
                             .max_connections = 4};

class ServerTest : public ::testing::Test {
 protected:
  void start(ServerLimits limits = SHORT) {
    auto started = start_loopback_server(limits);
    ASSERT_TRUE(started) << started.error();
    server = std::move(started->server);
    port = started->port;
  }

  // The next request, which must come within a few seconds.
  HttpRequest next() {
    auto next = server->next_request(Clock::now() + 5s);
    EXPECT_TRUE(next && *next) << (next ? "nothing came" : next.error().text);
    return next && *next ? std::move(**next) : HttpRequest{};
  }

  Connection connect() {
    std::expected<Connection, std::string> connection = Connection::open(port);
    EXPECT_TRUE(connection) << connection.error();
    return std::move(*connection);
  }

  std::uint16_t port = 0;
  std::unique_ptr<HttpServer> server;
};

std::string get(std::string_view target) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", target);
}

TEST_F(ServerTest, AnswersPipelinedRequestsInOrderAndADroppedOne500) {
  start();
  Connection client = connect();
  ASSERT_TRUE(client.send(get("/a") + get("/b") + get("/c")));
  HttpRequest a = next(), b = next(), c = next();
  EXPECT_EQ(a.target, "/a");
  EXPECT_EQ(c.target, "/c");
  server->respond(std::move(a), empty_answer(200));
  { HttpRequest dropped = std::move(b); }
  ASSERT_TRUE(server->respond_and_wait(std::move(c), empty_answer(404)));
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(client.read_response().value_or(Response{}).status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 500, 404}));

  // The connection goes on after the dropped request.
  ASSERT_TRUE(client.send(get("/d")));
  server->respond(next(), empty_answer(200));
  EXPECT_EQ(client.read_response().value_or(Response{}).status, 200);
}

TEST_F(ServerTest, ARequestWithoutConnectionGetsAnErrorNotACrash) {
  start();
  std::expected<void, std::string> written = server->respond_and_wait(HttpRequest{}, empty_answer(200));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "the request has no connection to answer on");
  server->respond(HttpRequest{}, empty_answer(200));
}

// Silent clients are closed; a client whose request the main thread holds
// is not, however long that takes.
TEST_F(ServerTest, ClosesSilentConnectionsButNotOnesWaitingForAnAnswer) {
  start();
  Connection silent = connect();
  Connection halfway = connect();
  Connection waiting = connect();
  ASSERT_TRUE(halfway.send("GET /heartb"));
  ASSERT_TRUE(waiting.send(get("/slow")));
  HttpRequest held = next();
  EXPECT_TRUE(silent.read_closed(5s));
  EXPECT_TRUE(halfway.read_closed(5s));
  EXPECT_FALSE(waiting.read_closed(3 * SHORT.silence_timeout));
  server->respond(std::move(held), empty_answer(200));
  EXPECT_EQ(waiting.read_response().value_or(Response{}).status, 200);
  EXPECT_TRUE(waiting.read_closed(5s));
}

// A client that never reads fails its answer after the write time-out: to
// the thread that waits for it, or else through the queue. Others go on.
TEST_F(ServerTest, FailsAnAnswerThatTheClientDoesNotTakeAndServesOthers) {
  start();
  const std::string big(8 << 20, 'x');
  for (bool waits : {true, false}) {
    SCOPED_TRACE(waits ? "waiting" : "handed over");
    std::expected<Connection, std::string> greedy = Connection::open(port, 4096);
    ASSERT_TRUE(greedy) << greedy.error();
    ASSERT_TRUE(greedy->send(get("/big")));
    HttpRequest request = next();
    HttpAnswer answer{200, {}, big};
    if (waits) {
      std::expected<void, std::string> written = server->respond_and_wait(std::move(request), answer);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), "timed out writing the answer");
    } else {
      server->respond(std::move(request), answer);
      auto failure = server->next_request(Clock::now() + 5s);
      ASSERT_FALSE(failure);
      EXPECT_EQ(failure.error().kind, ServerFailure::Kind::Write);
      EXPECT_EQ(failure.error().text, "timed out writing the answer");
    }
    Connection other = connect();
    ASSERT_TRUE(other.send(get("/heartbeat")));
    server->respond(next(), empty_answer(200));
    EXPECT_EQ(other.read_response().value_or(Response{}).status, 200);
  }
}

// At the cap, a new connection is admitted and the one silent longest goes.
TEST_F(ServerTest, AdmitsANewConnectionAtTheCapByClosingTheSilentLongest) {
  start({.max_connections = SHORT.max_connections});
  std::vector<Connection> crowd;
  for (std::size_t i = 0; i < SHORT.max_connections; ++i) {
    crowd.push_back(connect());
    ASSERT_TRUE(crowd.back().send("GET /"));
    std::this_thread::sleep_for(10ms);  // so that each one's silence begins later
  }
  Connection late = connect();
  ASSERT_TRUE(late.send(get("/heartbeat")));
  server->respond(next(), empty_answer(200));
  EXPECT_EQ(late.read_response().value_or(Response{}).status, 200);
  EXPECT_TRUE(crowd.front().read_closed(2s));
  EXPECT_FALSE(crowd.back().read_closed(0ms));
}

}  // namespace
}  // namespace pellory
