// The server in this process, on a loopback port of its own, with short
// time-outs: what it does with requests the main thread holds, drops or
// answers, and with clients that go silent or stop reading.

#include "http/http_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
  server->respond(std::move(c), empty_answer(404));
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(client.read_response().value_or(Response{}).status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 500, 404}));

  // The connection goes on after the dropped request.
  ASSERT_TRUE(client.send(get("/d")));
  server->respond(next(), empty_answer(200));
  EXPECT_EQ(client.read_response().value_or(Response{}).status, 200);
}

// Each answer goes to its own request whatever order the answers come in:
// the later ones wait in their slots until the earlier ones are out.
TEST_F(ServerTest, AnswersHandedBackOutOfOrderGoToTheirOwnRequests) {
  start();
  Connection client = connect();
  ASSERT_TRUE(client.send(get("/first") + get("/second") + get("/third")));
  HttpRequest first = next(), second = next(), third = next();
  server->respond(std::move(third), HttpAnswer{200, {}, "third"});
  server->respond(std::move(second), HttpAnswer{200, {}, "second"});
  server->respond(std::move(first), HttpAnswer{200, {}, "first"});
  for (const char* body : {"first", "second", "third"})
    EXPECT_EQ(client.read_response().value_or(Response{}).body, body);
}

// A handle answered after its connection has gone, or after its server has
// gone, answers nowhere; under the sanitizers this shows no use after free.
// A server that has ended refuses connections at once.
TEST_F(ServerTest, HandlesThatOutliveTheirConnectionOrServerAnswerNowhere) {
  start();
  server->respond(HttpRequest{}, empty_answer(200));  // made up: no connection

  Connection gone = connect();
  ASSERT_TRUE(gone.send(get("/a") + get("/b")));
  HttpRequest a = next(), b = next();
  gone.reset();
  server->respond(std::move(a), empty_answer(200));  // the write fails and closes it
  auto failure = server->next_request(Clock::now() + 5s);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().kind, ServerFailure::Kind::Write);
  server->respond(std::move(b), empty_answer(200));

  Connection client = connect();
  ASSERT_TRUE(client.send(get("/answered-late") + get("/dropped-late")));
  HttpRequest late = next(), dropped = next();
  server.reset();  // closes its connections and refuses new ones
  EXPECT_TRUE(client.read_closed(5s));
  EXPECT_FALSE(Connection::open(port));
  start();
  server->respond(std::move(late), empty_answer(200));  // a handle of the ended server
  { HttpRequest gone_with_it = std::move(dropped); }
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

// A client that never reads fails its answer after the write time-out,
// through the queue. Others go on meanwhile and after.
TEST_F(ServerTest, FailsAnAnswerThatTheClientDoesNotTakeAndServesOthers) {
  start();
  std::expected<Connection, std::string> greedy = Connection::open(port, 4096);
  ASSERT_TRUE(greedy) << greedy.error();
  ASSERT_TRUE(greedy->send(get("/big")));
  server->respond(next(), HttpAnswer{200, {}, std::string(8 << 20, 'x')});
  Connection other = connect();
  ASSERT_TRUE(other.send(get("/heartbeat")));
  server->respond(next(), empty_answer(200));
  EXPECT_EQ(other.read_response().value_or(Response{}).status, 200);

  auto failure = server->next_request(Clock::now() + 5s);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().kind, ServerFailure::Kind::Write);
  EXPECT_EQ(failure.error().text, "timed out writing the answer");
  Connection after = connect();
  ASSERT_TRUE(after.send(get("/heartbeat")));
  server->respond(next(), empty_answer(200));
  EXPECT_EQ(after.read_response().value_or(Response{}).status, 200);
}

// A client with a socket of its own, that takes an answer's bytes in
// portions.
class SlowReader {
 public:
  explicit SlowReader(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int buffer = 128 << 10;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~SlowReader() { ::close(fd_); }

  bool send(std::string_view bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
  }
  // What has come, up to most bytes, waiting a few seconds for the first; 0
  // when nothing came or the server closed.
  std::size_t take(std::size_t most) {
    pollfd readable{fd_, POLLIN, 0};
    if (::poll(&readable, 1, 5000) != 1) return 0;
    std::string bytes(most, '\0');
    ssize_t got = ::recv(fd_, bytes.data(), most, 0);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The write time-out counts from the last byte the client took: a client
// that reads in portions, with pauses far below the time-out, gets the
// whole answer although taking it lasts several time-outs. The answer is
// larger than what the kernel buffers on both sides hold.
TEST_F(ServerTest, AClientThatKeepsTakingItsAnswerGetsAllOfIt) {
  constexpr std::chrono::milliseconds WRITE_TIMEOUT = 1s;
  start({.write_timeout = WRITE_TIMEOUT, .max_connections = SHORT.max_connections});
  SlowReader reader{port};
  ASSERT_TRUE(reader.send(get("/big")));
  const std::size_t size = 8 << 20;
  server->respond(next(), HttpAnswer{200, {}, std::string(size, 'x')});
  std::size_t received = 0;
  const auto started = Clock::now();
  // Bounded by the size: at least one byte a portion.
  while (received <= size) {
    std::this_thread::sleep_for(WRITE_TIMEOUT / 20);
    std::size_t taken = reader.take(128 << 10);
    if (taken == 0) break;
    received += taken;
  }
  EXPECT_GT(Clock::now() - started, 2 * WRITE_TIMEOUT);  // or it showed nothing
  EXPECT_GT(received, size);  // the head too
  auto failure = server->next_request(Clock::now());
  EXPECT_TRUE(failure && !*failure) << "the answer failed: " << failure.error().text;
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

// A flood of connections that send nothing ends their grace: past
// flood_connections the oldest of them goes, so the flood cannot take every
// descriptor of the program.
TEST_F(ServerTest, AFloodOfSilentConnectionsLosesItsGrace) {
  start({.max_connections = 4, .new_connection_grace = 60s, .flood_connections = 8});
  std::vector<Connection> flood;
  for (int i = 0; i < 8; ++i) flood.push_back(connect());
  Connection late = connect();
  ASSERT_TRUE(late.send(get("/heartbeat")));
  server->respond(next(), empty_answer(200));
  EXPECT_EQ(late.read_response().value_or(Response{}).status, 200);
  EXPECT_TRUE(flood.front().read_closed(2s));
  EXPECT_FALSE(flood.back().read_closed(0ms));
}

// Connections whose requests the loop holds are never closed for room,
// yet a new one is admitted all the same.
TEST_F(ServerTest, AdmitsANewConnectionWhenTheLoopHoldsARequestOfEveryOther) {
  start();
  std::vector<Connection> crowd;
  std::vector<HttpRequest> held;
  for (std::size_t i = 0; i < SHORT.max_connections; ++i) {
    crowd.push_back(connect());
    ASSERT_TRUE(crowd.back().send(get("/held")));
    held.push_back(next());
  }
  Connection late = connect();
  ASSERT_TRUE(late.send(get("/late")));
  HttpRequest request = next();
  EXPECT_EQ(request.target, "/late");
  server->respond(std::move(request), empty_answer(200));
  EXPECT_EQ(late.read_response().value_or(Response{}).status, 200);
  for (HttpRequest& one : held) server->respond(std::move(one), empty_answer(200));
  for (Connection& client : crowd) EXPECT_EQ(client.read_response().value_or(Response{}).status, 200);
}

}  // namespace
}  // namespace pellory
