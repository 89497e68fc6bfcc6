/*
 * Checks the debug text of host lists: brackets even when empty, comma-separated entries, and
 * hostnames escaped so quotes or newlines cannot break the quoted field.
 */
#include "discovery/host.hpp"

#include <gtest/gtest.h>

namespace pellory {
namespace {

TEST(Host, DebugTextOfListsSeparatesEntries) {
  EXPECT_EQ(debug_text({}), "[]");
  std::vector<Host> hosts = {{"a", {{10, 0, 0, 9}}}, {"b", {{192, 168, 1, 20}}}};
  EXPECT_EQ(debug_text(hosts),
            "[Host { hostname: \"a\", ip: 10.0.0.9 }, Host { hostname: \"b\", ip: 192.168.1.20 }]");
  EXPECT_EQ(debug_text({{"say \"hi\"\n", {{10, 0, 0, 7}}}}),
            "[Host { hostname: \"say \\\"hi\\\"\\n\", ip: 10.0.0.7 }]");
}

}  // namespace
}  // namespace pellory
