/*
 * Checks how merge_attempt folds the hosts and error texts of one attempt after another into a
 * ScanState, and what request_rescan leaves untouched. The helpers turn text into Host records and
 * back, so whole lists compare as strings.
 */
#include "discovery/scan_state.hpp"

#include <gtest/gtest.h>

namespace pellory {
namespace {

// The address must parse, as the result is dereferenced at once; only valid literals belong here.
Host host(std::string name, std::string_view address) {
  return {std::move(name), *parse_dotted_decimal(address)};
}

std::vector<std::string> texts(const std::vector<Host>& hosts) {
  std::vector<std::string> result;
  for (const Host& h : hosts) result.push_back(h.hostname + "@" + to_string(h.ip));
  return result;
}

TEST(MergeAttempt, SortsByNameBytesThenAddressNumber) {
  ScanState state;
  std::vector<Host> found = {
      host("b", "10.0.0.1"),          host("a", "10.0.0.10"), host("B", "10.0.0.1"),
      host("a", "10.0.0.9"),          host("ab", "1.0.0.0"),  host("\xC3\xA9", "1.0.0.0"),
      host("z", "10.0.0.1"),
  };
  std::vector<std::string> no_errors;
  merge_attempt(state, found, no_errors);
  EXPECT_EQ(texts(state.hosts),
            (std::vector<std::string>{"B@10.0.0.1", "a@10.0.0.9", "a@10.0.0.10", "ab@1.0.0.0",
                                      "b@10.0.0.1", "z@10.0.0.1", "\xC3\xA9@1.0.0.0"}));
  EXPECT_TRUE(found.empty());
}

TEST(MergeAttempt, KeepsOneOfEqualRecordsAcrossAttempts) {
  ScanState state;
  std::vector<std::string> no_errors;
  std::vector<Host> first = {host("dev", "10.0.0.5"), host("dev", "10.0.0.5"),
                             host("dev", "10.0.0.6"), host("other", "10.0.0.5")};
  merge_attempt(state, first, no_errors);
  // Only "new" is unknown to the state by now; the other two match a kept record in both name and
  // address.
  std::vector<Host> second = {host("other", "10.0.0.5"), host("dev", "10.0.0.5"),
                              host("new", "10.0.0.7")};
  merge_attempt(state, second, no_errors);
  // The same name from two addresses, and two names from one address, stay.
  EXPECT_EQ(texts(state.hosts), (std::vector<std::string>{"dev@10.0.0.5", "dev@10.0.0.6",
                                                           "new@10.0.0.7", "other@10.0.0.5"}));
}

// The texts part at the fifth byte, e (0x65) before s (0x73), so "Whilst" sorts last.
TEST(MergeAttempt, ListsErrorTextsSortedAndOnce) {
  ScanState state;
  std::vector<Host> none;
  std::vector<std::string> first = {"While scanning network 10.0.0.5/8: b", "While a", "While a"};
  merge_attempt(state, none, first);
  EXPECT_TRUE(first.empty());
  std::vector<std::string> second = {"While scanning network 10.0.0.5/8: b", "Whilst"};
  merge_attempt(state, none, second);
  EXPECT_EQ(state.errors, (std::vector<std::string>{
                              "While a", "While scanning network 10.0.0.5/8: b", "Whilst"}));
  EXPECT_TRUE(state.hosts.empty());
}

TEST(RequestRescan, LeavesARunningScanAlone) {
  auto state = std::make_shared<ScanState>();
  state->hosts = {host("dev", "10.0.0.5")};
  state->errors = {"While a"};
  std::thread scan_thread;
  ScanLock lock{state->mutex};
  ASSERT_TRUE(request_rescan(state, lock, scan_thread));
  EXPECT_TRUE(state->scanning);
  EXPECT_EQ(state->hosts.size(), 1u);
  EXPECT_EQ(state->errors.size(), 1u);
  // A thread started into scan_thread by the call would make it joinable.
  EXPECT_FALSE(scan_thread.joinable());
}

}  // namespace
}  // namespace pellory
