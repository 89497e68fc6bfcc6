// Clients that stall the server on purpose, and what the page's own client
// still gets meanwhile: admitted, answered, and a tool that keeps running.

#include <atomic>
#include <fmt/format.h>
#include <thread>

#include "harness.hpp"
#include "http_client.hpp"
#include "lab/lab.hpp"

namespace pellory {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view SHUTDOWN_LINE = "[INFO] Server shutting down due to timeout";
constexpr std::string_view RESPONSE_ERROR = "[ERROR] Response error: ";
constexpr std::string_view FOUND_HOSTS = "[INFO] Found hosts: ";
constexpr std::string_view STYLESHEET = "/css/bootstrap.min.css";
// Longest wait for anything a test expects; reaching it is a failure, and
// the program's own time-outs (10 s) are well inside it.
constexpr Duration FAILURE_BOUND = 30s;

// The page's heartbeats as a browser sends them: on one keep-alive
// connection, and on a new one once the server has closed that one.
class Page {
 public:
  explicit Page(std::uint16_t port) : port_(port) {}

  std::expected<Response, std::string> heartbeat(std::string_view target = "/heartbeat") {
    return ask(request("GET", target, port_));
  }

  std::expected<Response, std::string> ask(const std::string& bytes) {
    if (connection_ && connection_->read_closed(0ms)) connection_.reset();
    if (!connection_) {
      std::expected<Connection, std::string> opened = Connection::open(port_);
      if (!opened) return std::unexpected(opened.error());
      connection_ = std::move(*opened);
    }
    if (auto sent = connection_->send(bytes); !sent) return std::unexpected(sent.error());
    return connection_->read_response(FAILURE_BOUND);
  }

 private:
  std::uint16_t port_;
  std::optional<Connection> connection_;
};

// A connection that sends its requests and never reads an answer; its
// small receive buffer and the capped ones of the namespace make the
// server's writes to it block after a few kB.
std::expected<Connection, std::string> non_reader(std::uint16_t port, std::string_view requests) {
  std::expected<Connection, std::string> connection = Connection::open(port, 4096);
  if (!connection) return connection;
  if (auto sent = connection->send(requests); !sent) return std::unexpected(sent.error());
  return connection;
}

std::string stylesheets(std::uint16_t port, std::size_t count, std::string_view tag) {
  std::string requests;
  for (std::size_t i = 0; i < count; ++i)
    requests += request("GET", fmt::format("{}?{}-{}", STYLESHEET, tag, i), port);
  return requests;
}

// Keeps count connections sending an endless head, a byte each every few
// milliseconds, on a thread of its own. Those that the server closes are
// opened again, a few at a time, as a crowd of slow clients would.
class Tricklers {
 public:
  Tricklers(std::uint16_t port, std::size_t count)
      : thread_([this, port, count] { run(port, count); }) {}
  ~Tricklers() {
    stop_ = true;
    thread_.join();
  }
  Tricklers(const Tricklers&) = delete;
  Tricklers& operator=(const Tricklers&) = delete;

  std::size_t opened() const { return opened_; }

 private:
  void run(std::uint16_t port, std::size_t count) {
    constexpr int OPENED_A_ROUND = 4;
    const std::string head_start = "GET /heartbeat HTTP/1.1\r\nX-Trickle: ";
    std::vector<std::optional<Connection>> crowd(count);
    for (auto end = Clock::now() + 2 * FAILURE_BOUND; !stop_ && Clock::now() < end;) {
      int opened = 0;
      for (std::optional<Connection>& slot : crowd) {
        if (slot && !slot->read_closed(0ms)) {
          slot->send_some("x", 0ms);
          continue;
        }
        slot.reset();
        if (opened == OPENED_A_ROUND) continue;
        std::expected<Connection, std::string> connection = Connection::open(port);
        if (!connection) continue;
        connection->send_some(head_start, 0ms);
        slot = std::move(*connection);
        ++opened;
        ++opened_;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0};
  std::thread thread_;
};

class ServerStallTest : public SystemTest {
 protected:
  // The program, with the namespace's socket buffers capped first.
  std::uint16_t start(const ToolOptions& options = {}) {
    EXPECT_TRUE(cap_tcp_buffers());
    tool = &start_tool(options);
    std::optional<std::uint16_t> started = tool->wait_for_port();
    EXPECT_TRUE(started);
    return started.value_or(0);
  }

  // The error lines of writes that failed so far; a write that the server
  // gave up waiting on is one of them.
  std::vector<std::string> response_errors() const {
    std::vector<std::string> errors;
    for (const std::string& line : tool->lines())
      if (line.starts_with(RESPONSE_ERROR)) errors.push_back(line);
    return errors;
  }

  Tool* tool = nullptr;
};

//--- connections that do not read ------------------------------------------

// The crowd fills every place the server has, with answers it cannot send;
// the page still gets each heartbeat answered, on its connection or on a
// new one, and so keeps the tool alive past the idle time-out.
TEST_F(ServerStallTest, AdmitsThePageWhileEveryOtherConnectionHoldsUnreadAnswers) {
  std::uint16_t port = start();
  ASSERT_NE(port, 0);
  Page page{port};
  std::expected<Response, std::string> first = page.heartbeat();
  ASSERT_TRUE(first) << first.error();

  std::vector<Connection> crowd;
  for (int i = 0; i < 64; ++i) {
    std::expected<Connection, std::string> connection =
        non_reader(port, stylesheets(port, 8, fmt::format("crowd{}", i)));
    ASSERT_TRUE(connection) << connection.error();
    crowd.push_back(std::move(*connection));
  }
  // Each of them has been accepted and read once its first request is.
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(tool->wait_for_line(
        fmt::format("[DEBUG] Request: GET {}?crowd{}-0", STYLESHEET, i), FAILURE_BOUND));
  }

  // Beyond the idle time-out, at the page's own pace. The first answer
  // comes while the crowd still holds its places: the server has closed at
  // most one of them, to admit the page.
  for (int beat = 0; beat < 12; ++beat) {
    std::expected<Response, std::string> response =
        page.heartbeat(fmt::format("/heartbeat?beat={}", beat));
    ASSERT_TRUE(response) << "heartbeat " << beat << ": " << response.error() << "\n"
                          << tool->transcript();
    EXPECT_EQ(response->status, 200);
    if (beat == 0) {
      EXPECT_GE(count_established(port), 64) << tool->transcript();
    }
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(tool->running());
  EXPECT_EQ(tool->count_lines(SHUTDOWN_LINE), 0u) << tool->transcript();
}

// A request that reads or changes the scan state waits behind answers its
// client does not read. Meanwhile another client is answered, on every
// route, and a scan runs to its end: neither the loop nor the scan's lock
// waits for that client. The server gives up on the client only after its
// write time-out, so no write has failed yet.
TEST_F(ServerStallTest, OtherClientsAndScansGoOnWhileAPageOrScanRequestIsUnread) {
  struct Case {
    std::string_view name;
    std::string_view method;
    std::string_view target;
  };
  const Case cases[] = {
      {"the page", "GET", "/?stalled"},
      {"a rescan", "POST", "/scan?stalled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = start();
    ASSERT_NE(port, 0);
    // The first scan, over no network, ends at once, so that the next
    // POST /scan starts a second one.
    ASSERT_TRUE(tool->wait_for_lines(FOUND_HOSTS, 10, FAILURE_BOUND, Match::Prefix));
    const std::string post_headers =
        fmt::format("Origin: http://localhost:{}\r\nContent-Length: 0\r\n", port);
    std::string stalled = request(c.method, c.target, port, c.method == "POST" ? post_headers : "");
    std::expected<Connection, std::string> reader =
        non_reader(port, stylesheets(port, 3, "ahead") + stalled);
    ASSERT_TRUE(reader) << reader.error();
    ASSERT_TRUE(tool->wait_for_line(fmt::format("[DEBUG] Request: {} {}", c.method, c.target),
                                    FAILURE_BOUND));

    Page page{port};
    std::expected<Response, std::string> beat = page.heartbeat();
    ASSERT_TRUE(beat) << beat.error();
    EXPECT_EQ(beat->status, 200);
    std::expected<Response, std::string> index = page.ask(request("GET", "/", port));
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(index->status, 200);
    std::expected<Response, std::string> rescan =
        page.ask(request("POST", "/scan", port, post_headers));
    ASSERT_TRUE(rescan) << rescan.error();
    EXPECT_EQ(rescan->status, 303);
    // The second scan has merged all its attempts under the lock.
    ASSERT_TRUE(tool->wait_for_lines(FOUND_HOSTS, 20, FAILURE_BOUND, Match::Prefix));

    EXPECT_EQ(response_errors(), std::vector<std::string>{}) << tool->transcript();
    EXPECT_TRUE(tool->running());
  }
}

//--- connections that trickle ----------------------------------------------

std::expected<Response, std::string> heartbeat_on_new_connection(std::uint16_t port,
                                                                 Duration before_sending,
                                                                 std::string_view query) {
  std::expected<Connection, std::string> connection = Connection::open(port);
  if (!connection) return std::unexpected(connection.error());
  std::this_thread::sleep_for(before_sending);
  if (auto sent = connection->send(request("GET", fmt::format("/heartbeat{}", query), port)); !sent)
    return std::unexpected(sent.error());
  return connection->read_response(FAILURE_BOUND);
}

// A crowd larger than the server's cap trickles heads that never end, so
// the server closes one of them for each connection it admits. A client
// that opens a new connection for each heartbeat is answered every time:
// its connection, just accepted, is never the one closed, also while its
// request is still on its way (a browser opens connections ahead of its
// requests).
TEST_F(ServerStallTest, AnswersEveryFreshConnectionAmongTricklingHeads) {
  std::uint16_t port = start();
  ASSERT_NE(port, 0);
  Tricklers tricklers{port, 100};
  for (auto end = Clock::now() + FAILURE_BOUND; tricklers.opened() <= 100 && Clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(tricklers.opened(), 100u) << "the server closed none of the crowd";

  struct Case {
    std::string_view name;
    Duration before_sending;
  };
  const Case cases[] = {{"sent at once", 0ms}, {"sent moments after connecting", 20ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> failures;
    for (int i = 0; i < 150; ++i) {
      std::expected<Response, std::string> response =
          heartbeat_on_new_connection(port, c.before_sending, fmt::format("?fresh={}", i));
      if (!response)
        failures.push_back(fmt::format("heartbeat {}: {}", i, response.error()));
      else if (response->status != 200)
        failures.push_back(fmt::format("heartbeat {}: status {}", i, response->status));
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " of 150 failed, the first "
                                  << failures.front() << "; " << tricklers.opened()
                                  << " crowd connections so far";
  }
  EXPECT_TRUE(tool->running());
}

//--- connections that send nothing -----------------------------------------

// A flood of connections that send nothing, more than the program has
// descriptors for (every process has a limit; a small one keeps the flood
// small). The page's next heartbeat, on a new connection, is answered and
// keeps the tool alive: the server makes room for it, whatever it holds.
TEST_F(ServerStallTest, AdmitsThePageAfterAFloodOfSilentConnections) {
  ToolOptions options;
  options.max_open_files = 128;
  std::uint16_t port = start(options);
  ASSERT_NE(port, 0);
  Page page{port};
  std::expected<Response, std::string> first = page.heartbeat();
  ASSERT_TRUE(first) << first.error();

  // Opened as fast as the handshakes complete; one that cannot complete
  // its handshake ends the flood.
  std::vector<Connection> flood;
  while (flood.size() < 300) {
    std::expected<Connection, std::string> connection = Connection::open(port);
    if (!connection) break;
    flood.push_back(std::move(*connection));
  }

  std::expected<Response, std::string> answer = std::unexpected(std::string());
  for (int attempt = 0; attempt < 4 && !answer && tool->running(); ++attempt)
    answer = page.heartbeat("/heartbeat?after-the-flood");
  EXPECT_TRUE(answer) << answer.error() << "; " << flood.size() << " connections of the flood\n"
                      << tool->transcript();
  EXPECT_EQ(tool->count_lines(SHUTDOWN_LINE), 0u);
}

//--- the end of the tool ---------------------------------------------------

// Four silent networks: the scan takes about 20 s, so the idle time-out
// comes halfway through it and the tool then waits for the scan's end.
// Once the scan's last attempt has begun, the end is near.
constexpr std::string_view LAST_ATTEMPT = "[INFO] Scan attempt 10/10";

class EndingTest : public ServerStallTest {
 protected:
  void SetUp() override {
    ServerStallTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto created = lab::Lab::create({{"198.18.1.1", 24, {}},
                                     {"198.18.2.1", 24, {}},
                                     {"198.18.3.1", 24, {}},
                                     {"198.18.4.1", 24, {}}});
    ASSERT_TRUE(created) << created.error();
    lab_ = std::move(*created);
  }

  std::unique_ptr<lab::Lab> lab_;
};

enum class Outcome { Refused, Reset, Answered, Closed, Unanswered };

std::string_view to_string(Outcome outcome) {
  switch (outcome) {
    case Outcome::Refused: return "refused";
    case Outcome::Reset: return "reset";
    case Outcome::Answered: return "answered";
    case Outcome::Closed: return "closed without an answer";
    case Outcome::Unanswered: return "left waiting";
  }
  return "?";
}

bool tells_reset(std::string_view error) {
  return error.find("Connection reset") != std::string_view::npos ||
         error.find("Broken pipe") != std::string_view::npos;
}

// What a heartbeat on this connection comes to.
Outcome heartbeat_outcome(Connection& connection, std::uint16_t port) {
  if (auto sent = connection.send(request("GET", "/heartbeat?ending", port)); !sent)
    return tells_reset(sent.error()) ? Outcome::Reset : Outcome::Unanswered;
  std::expected<Response, std::string> response = connection.read_response(FAILURE_BOUND);
  if (response) return Outcome::Answered;
  if (tells_reset(response.error())) return Outcome::Reset;
  if (response.error().find("closed by the server") != std::string::npos) return Outcome::Closed;
  return Outcome::Unanswered;
}

// A request that comes meanwhile must not wait for the scan's end: it is
// refused, answered or its connection closed while the scan still runs.
// (One that comes the moment the line is logged may still find the server
// accepting, and then its connection closed.)
TEST_F(EndingTest, RequestsThatComeWhileTheLastScanRunsDoNotWaitForIt) {
  struct Case {
    std::string_view name;
    bool opened_before;
  };
  const Case cases[] = {{"on a new connection", false}, {"on a connection opened before", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = start();
    ASSERT_NE(port, 0);
    std::optional<Connection> connection;
    if (c.opened_before) {
      // Well after the start and well before the idle end, so that the
      // server keeps it open until then.
      ASSERT_TRUE(tool->wait_for_line("[INFO] Scan attempt 3/10", FAILURE_BOUND));
      std::expected<Connection, std::string> opened = Connection::open(port);
      ASSERT_TRUE(opened) << opened.error();
      connection = std::move(*opened);
    }
    ASSERT_TRUE(tool->wait_for_line(SHUTDOWN_LINE, FAILURE_BOUND));
    ASSERT_EQ(tool->count_lines(LAST_ATTEMPT), 0u) << "the scan was too short";
    Outcome outcome = Outcome::Refused;
    if (!connection) {
      std::expected<Connection, std::string> opened = Connection::open(port);
      // Refused once the listening socket is closed; reset when the close
      // finds it in the backlog.
      if (opened)
        connection = std::move(*opened);
      else if (tells_reset(opened.error()))
        outcome = Outcome::Reset;
      else if (opened.error().find("Connection refused") == std::string::npos)
        outcome = Outcome::Unanswered;
    }
    if (connection) outcome = heartbeat_outcome(*connection, port);
    EXPECT_NE(outcome, Outcome::Unanswered) << to_string(outcome) << "\n" << tool->transcript();
    EXPECT_EQ(tool->count_lines(LAST_ATTEMPT), 0u)
        << to_string(outcome) << " only at the scan's end\n" << tool->transcript();
    std::optional<int> status = tool->wait_exit(FAILURE_BOUND);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
  }
}

}  // namespace
}  // namespace pellory
