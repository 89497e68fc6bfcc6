#include "main/request_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "http/loopback_server.hpp"
#include "http_client.hpp"

namespace pellory {
namespace {

using namespace std::chrono_literals;

// Every request restarts the idle time, whatever its answer: requests half
// the idle time apart keep the loop going, and it ends only after the last.
TEST(ServeRequests, EveryRequestRestartsTheIdleTime) {
  constexpr auto IDLE = 1s;
  auto started = start_loopback_server({});
  ASSERT_TRUE(started) << started.error();
  const std::uint16_t port = started->port;
  Scans scans{std::make_shared<ScanState>(), {}};
  auto serving = std::async(std::launch::async, [&] {
    serve_requests(*started->server, port, scans, IDLE);
    return Clock::now();
  });
  // A heartbeat, a request no route matches, and one the Host check refuses.
  const std::pair<std::string, int> steps[] = {
      {request("GET", "/heartbeat", port), 200},
      {request("GET", "/nothing-here", port), 404},
      {"GET /heartbeat HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},
  };
  Clock::time_point last_answer;
  for (const auto& [bytes, status] : steps) {
    SCOPED_TRACE(bytes);
    std::this_thread::sleep_for(IDLE / 2);
    std::expected<Response, std::string> response = fetch(port, bytes);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, status);
    last_answer = Clock::now();
  }
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
  EXPECT_GE(serving.get() - last_answer, IDLE / 2);
}

// Stands for the wait for an opener that has not ended until end() is called.
class OpenerStandIn {
 public:
  void end() {
    ended_at_ = Clock::now();
    ended_ = true;
  }
  Clock::time_point ended_at() const { return ended_at_; }
  IdleStart idle_start() {
    return [this] { return ended_ ? ended_at_ : Clock::now(); };
  }

 private:
  std::atomic<bool> ended_{false};
  Clock::time_point ended_at_;
};

// Before the first request the idle time counts from the end of the wait
// for the opener, however long it lasts; a request that comes first is
// answered at once, and from then on the requests alone count.
TEST(ServeRequests, BeforeTheFirstRequestTheIdleTimeStartsWhenTheWaitForTheOpenerEnds) {
  constexpr auto IDLE = 200ms;
  for (bool request_first : {false, true}) {
    SCOPED_TRACE(request_first ? "a request first" : "no request");
    auto started = start_loopback_server({});
    ASSERT_TRUE(started) << started.error();
    const std::uint16_t port = started->port;
    Scans scans{std::make_shared<ScanState>(), {}};
    OpenerStandIn opener;
    auto serving = std::async(std::launch::async, [&] {
      serve_requests(*started->server, port, scans, IDLE, opener.idle_start());
      return Clock::now();
    });
    Clock::time_point last_answer;
    if (request_first) {
      std::expected<Response, std::string> response =
          fetch(port, request("GET", "/heartbeat", port));
      ASSERT_TRUE(response) << response.error();
      EXPECT_EQ(response->status, 200);
      last_answer = Clock::now();
    } else {
      std::this_thread::sleep_for(3 * IDLE);
      EXPECT_EQ(serving.wait_for(0s), std::future_status::timeout)
          << "ended while the opener ran";
      opener.end();
    }
    ASSERT_EQ(serving.wait_for(10s), std::future_status::ready) << "did not end";
    Clock::time_point ended = serving.get();
    if (request_first) {
      EXPECT_GE(ended - last_answer, IDLE / 2);
    } else {
      EXPECT_GE(ended - opener.ended_at(), IDLE);
    }
  }
}

}  // namespace
}  // namespace pellory
