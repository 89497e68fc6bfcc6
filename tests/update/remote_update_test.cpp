/*
 * Checks that package_list_text writes names as one bracketed, comma-separated line, escaping
 * quotes, backslashes and control characters.
 */
#include "update/remote_update.hpp"

#include <gtest/gtest.h>

namespace pellory {
namespace {

TEST(RemoteUpdate, PackageListQuotesEachNameOnOneLine) {
  struct Case {
    std::vector<std::string> names;
    std::string_view text;
  };
  // The literal holding \xBC is split because the c of "che" is a hex digit and would extend the
  // escape.
  const Case cases[] = {
      {{"core"}, R"(["core"])"},
      {{"core", "webui"}, R"(["core", "webui"])"},
      {{"core", "core"}, R"(["core", "core"])"},
      {{"web ui", ""}, R"(["web ui", ""])"},
      {{"a\"b", "c\\d"}, R"(["a\"b", "c\\d"])"},
      {{"e\nf\t\r", "\x1b[31m"}, R"(["e\nf\t\r", "\u{1b}[31m"])"},
      {{"K\xC3\xBC" "che"}, "[\"K\xC3\xBC" "che\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(package_list_text(c.names), c.text);
  }
}

}  // namespace
}  // namespace pellory
