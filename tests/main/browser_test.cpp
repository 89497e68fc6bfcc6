#include "main/browser.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace pellory {
namespace {

namespace fs = std::filesystem;

// Puts a stand-in xdg-open with the given shell body first on PATH.
class OpenBrowser : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/browser-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    old_path_ = getenv("PATH");
    use_path(dir_.string() + ":/usr/bin:/bin");
  }

  void use_path(const std::string& path) { setenv("PATH", path.c_str(), 1); }

  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }

  void stand_in(const std::string& body) {
    auto path = dir_ / "xdg-open";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }

  std::string read(const std::string& name) {
    std::ostringstream text;
    text << std::ifstream(dir_ / name).rdbuf();
    return text.str();
  }

  fs::path dir_;
  std::string old_path_;
};

TEST_F(OpenBrowser, PassesTheUrlAsTheOneArgument) {
  stand_in("printf '%s|' \"$#\" \"$@\" > \"$(dirname \"$0\")/args\"");
  ASSERT_TRUE(open_browser("http://localhost:8000").has_value());
  EXPECT_EQ(read("args"), "1|http://localhost:8000|");
}

TEST_F(OpenBrowser, ReportsFailures) {
  struct Case {
    std::string body;  // empty: no xdg-open on PATH
    std::string error;
  };
  // With no stand-in, PATH holds only the empty folder, so an xdg-open
  // installed on the machine is not found either.
  const Case cases[] = {
      {"printf 'no display\\r\\n\\tsecond line\\n' >&2; exit 3",
       "xdg-open exited with status 3: no display second line"},
      {"exit 4", "xdg-open exited with status 4"},
      {"kill -9 $$", "xdg-open was ended by signal 9"},
      {"", "failed to run xdg-open: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fs::remove(dir_ / "xdg-open");
    if (!c.body.empty()) stand_in(c.body);
    use_path(c.body.empty() ? dir_.string() : dir_.string() + ":/usr/bin:/bin");
    auto opened = open_browser("http://localhost:8000");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.error);
  }
}

// A browser started by the opener keeps its error output open; the opener's
// end is what counts.
TEST_F(OpenBrowser, DoesNotWaitForWhatTheOpenerStarted) {
  stand_in("sleep 30 & echo $! > \"$(dirname \"$0\")/child\"; echo started >&2; exit 1");
  auto opened = open_browser("http://localhost:8000");
  pid_t child = std::stoi(read("child"));
  kill(child, SIGKILL);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "xdg-open exited with status 1: started");
}

}  // namespace
}  // namespace pellory
