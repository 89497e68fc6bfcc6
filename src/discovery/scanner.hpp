#pragma once
// One scan: every usable network probed in each of SCAN_ATTEMPTS attempts,
// the results merged into the shared state after each attempt.

#include <memory>

#include "discovery/scan_state.hpp"

namespace pellory {

inline constexpr int SCAN_ATTEMPTS = 10;

// The whole body of a scanner thread: expects state->scanning set and
// empty lists, and clears scanning at the end.
void scan_networks(std::shared_ptr<ScanState> state);

}  // namespace pellory
