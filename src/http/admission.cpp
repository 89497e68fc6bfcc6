/*
 * Scans all connections once, skipping those that must not be closed, and remembers the index of
 * the longest-blocking one.
 */
#include "http/admission.hpp"

namespace pellory {

std::optional<std::size_t> choose_victim(std::span<const ConnectionRecord> connections,
                                         ConnectionRecord::Clock::time_point now,
                                         ConnectionRecord::Clock::duration grace) {
  std::optional<std::size_t> victim;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const ConnectionRecord& connection = connections[i];
    if (!connection.blocking_since || connection.bytes_waiting) continue;
    if (!connection.heard && now - connection.accepted_at < grace) continue;
    // Strictly earlier, so of two connections blocking since the same instant the lower index
    // stays chosen.
    if (!victim || *connection.blocking_since < *connections[*victim].blocking_since) victim = i;
  }
  return victim;
}

}  // namespace pellory
