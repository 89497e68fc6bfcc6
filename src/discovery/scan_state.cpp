#include "discovery/scan_state.hpp"

#include <algorithm>
#include <system_error>

#include "common/log.hpp"
#include "common/os_error.hpp"
#include "discovery/scanner.hpp"

namespace pellory {

namespace {

// The list is sorted already: sorting only the new part and merging it in
// keeps a merge of a few hosts into thousands cheap.
template <typename Item>
void merge_sorted_unique(std::vector<Item>& list, std::vector<Item>& added) {
  std::ranges::sort(added);
  auto middle = list.insert(list.end(), std::make_move_iterator(added.begin()),
                            std::make_move_iterator(added.end()));
  std::inplace_merge(list.begin(), middle, list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  added.clear();
}

}  // namespace

void merge_attempt(ScanState& state, std::vector<Host>& found,
                   std::vector<std::string>& new_errors) {
  std::lock_guard lock{state.mutex};
  merge_sorted_unique(state.hosts, found);
  merge_sorted_unique(state.errors, new_errors);
  log_info("Found hosts: " + debug_text(state.hosts));
}

std::expected<std::thread, std::string> start_scan_thread(std::shared_ptr<ScanState> state) {
  try {
    return std::thread(scan_networks, std::move(state));
  } catch (const std::system_error& error) {
    return std::unexpected("failed to spawn thread: " + os_error_text(error.code().value()));
  }
}

std::expected<void, std::string> request_rescan(const std::shared_ptr<ScanState>& state,
                                                [[maybe_unused]] const ScanLock& held,
                                                std::thread& scan_thread) {
  if (state->scanning) return {};
  state->scanning = true;
  state->hosts = {};
  state->errors = {};
  auto thread = start_scan_thread(state);
  if (!thread) return std::unexpected(thread.error());
  // The previous scan cleared scanning as its last use of the state; at
  // most it still closes its sockets.
  if (scan_thread.joinable()) scan_thread.detach();
  scan_thread = std::move(*thread);
  return {};
}

}  // namespace pellory
