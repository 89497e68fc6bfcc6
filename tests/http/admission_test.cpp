// The choice of the connection closed to admit a new one, over tables of
// connection records.

#include "http/admission.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pellory {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionRecord::Clock;

// A fixed instant, so that no case depends on when the test runs.
const Clock::time_point NOW = Clock::time_point{} + 1h;
constexpr auto GRACE = 1s;

// Blocking since that long ago, accepted long before, heard from.
ConnectionRecord blocking(Clock::duration ago) {
  // The values are the start of the blocking, accepted_at, heard and bytes_waiting, in that order.
  return {NOW - ago, NOW - 1min, true, false};
}

// Without a start of blocking the record is no candidate, however old the connection is.
ConnectionRecord held_by_the_loop() { return {std::nullopt, NOW - 1min, true, false}; }

TEST(ChooseVictim, ClosesTheOneThatHasBlockedLongestAndSparesTheOnesAboutToSpeak) {
  // At 50 s it has blocked far longer than its rival's 1 s, so the waiting bytes alone must spare
  // it.
  ConnectionRecord bytes_waiting = blocking(50s);
  bytes_waiting.bytes_waiting = true;
  // 500 ms lies within the 1 s of GRACE; the copy below differs in heard alone, which is enough to
  // make it a victim.
  ConnectionRecord new_and_silent = blocking(500ms);  // accepted as long ago as it blocks
  new_and_silent.accepted_at = NOW - 500ms;
  new_and_silent.heard = false;
  ConnectionRecord new_and_heard = new_and_silent;
  new_and_heard.heard = true;
  ConnectionRecord silent_past_grace = blocking(2s);
  silent_past_grace.accepted_at = NOW - 2s;
  silent_past_grace.heard = false;

  struct Case {
    const char* name;
    std::vector<ConnectionRecord> connections;
    // An index into connections, or nullopt when none may be closed. Blocking for 1 s, 9 s and 3 s
    // gives index 1.
    std::optional<std::size_t> victim;
  };
  const Case cases[] = {
      {"none open", {}, std::nullopt},
      {"the one blocking longest", {blocking(1s), blocking(9s), blocking(3s)}, 1},
      {"never one whose request the loop holds", {held_by_the_loop(), blocking(1s)}, 1},
      {"none when the loop holds every request", {held_by_the_loop(), held_by_the_loop()}, std::nullopt},
      {"never one with bytes waiting to be read", {bytes_waiting, blocking(1s)}, 1},
      {"never one just accepted that has sent nothing", {new_and_silent}, std::nullopt},
      {"one just accepted that has sent bytes", {new_and_heard, held_by_the_loop()}, 0},
      {"one silent since its accepting, past the grace", {silent_past_grace, blocking(1s)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_victim(c.connections, NOW, GRACE), c.victim);
  }
}

}  // namespace
}  // namespace pellory
