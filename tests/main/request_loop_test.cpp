#include "main/request_loop.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pellory
