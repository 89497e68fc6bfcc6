#pragma once
// Which open connection makes room for a new one when the server is at its
// cap. A new connection is always admitted; the one closed for it is the
// one that has held the server up longest.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

namespace pellory {

// What the choice needs to know of one open connection.
struct ConnectionRecord {
  using Clock = std::chrono::steady_clock;
  // Since when the client has held the server up: silent with nothing in
  // hand, not taking its answer, or not closing. Empty while the loop holds
  // its oldest request, as then the server keeps the client waiting.
  std::optional<Clock::time_point> blocking_since;
  Clock::time_point accepted_at;
  bool heard = false;          // it has sent at least one byte
  bool bytes_waiting = false;  // it is being read, and bytes have come that are not read yet
};

// The index of the connection to close: the one blocking since the
// earliest time. Never one whose request the loop holds, one whose bytes
// are about to be read, or one accepted less than grace ago that has sent
// nothing yet (its request may be on its way). Nothing when no connection
// qualifies; the new one is then admitted over the cap.
std::optional<std::size_t> choose_victim(std::span<const ConnectionRecord> connections,
                                         ConnectionRecord::Clock::time_point now,
                                         ConnectionRecord::Clock::duration grace);

}  // namespace pellory
