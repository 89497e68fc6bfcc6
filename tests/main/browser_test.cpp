#include "main/browser.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <vector>

namespace pellory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

  // The late failures a watch hands over, from its thread.
  LateFailure record_late_failures() {
    return [this](const std::string& failure) {
      std::lock_guard lock{mutex_};
      late_failures_.push_back(failure);
    };
  }

  std::vector<std::string> late_failures() {
    std::lock_guard lock{mutex_};
    return late_failures_;
  }

  fs::path dir_;
  std::string old_path_;
  std::mutex mutex_;
  std::vector<std::string> late_failures_;
};

// Writes the stand-in's PID into the file "pid" beside it.
constexpr std::string_view RECORD_PID = "echo $$ > \"$(dirname \"$0\")/pid\"\n";

// Reaped processes are gone; a zombie still takes signal 0.
bool wait_until_reaped(pid_t pid, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  return kill(pid, 0) != 0 && errno == ESRCH;
}

TEST_F(OpenBrowser, PassesTheUrlAsTheOneArgument) {
  stand_in("printf '%s|' \"$#\" \"$@\" > \"$(dirname \"$0\")/args\"");
  auto opened = open_browser("http://localhost:8000", record_late_failures());
  ASSERT_TRUE(opened.has_value());
  EXPECT_FALSE(opened->has_value()) << "a watch of an opener that has ended";
  EXPECT_EQ(read("args"), "1|http://localhost:8000|");
}

TEST_F(OpenBrowser, ReportsFailures) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"printf 'no display\\r\\n\\tsecond line\\n' >&2; exit 3",
       "xdg-open exited with status 3: no display second line"},
      {"exit 4", "xdg-open exited with status 4"},
      {"kill -9 $$", "xdg-open was ended by signal 9"},
      // Only the first 4 KiB are kept; writing more fails. A write that
      // would pass the end fails whole, so the writes are of 4 KiB each,
      // whatever the pipe before them hands over at a time.
      {"head -c 100000 /dev/zero | tr '\\0' x | dd bs=4096 iflag=fullblock status=none >&2; exit 1",
       "xdg-open exited with status 1: " + std::string(4096, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    stand_in(c.body);
    auto opened = open_browser("http://localhost:8000", record_late_failures());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.error);
  }
  EXPECT_TRUE(late_failures().empty());
}

// A test of its own: under qemu-user, which runs posix_spawn's vfork as a
// plain fork, the failed exec shows as status 127 instead (scripts/cross-check
// leaves it out there).
TEST_F(OpenBrowser, ReportsAMissingOpener) {
  // PATH holds only the empty folder, so an xdg-open installed on the
  // machine is not found either.
  use_path(dir_.string());
  auto opened = open_browser("http://localhost:8000", record_late_failures());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "failed to run xdg-open: No such file or directory (os error 2)");
  EXPECT_TRUE(late_failures().empty());
}

// A browser started by the opener keeps its error output open; the opener's
// end is what counts.
TEST_F(OpenBrowser, DoesNotWaitForWhatTheOpenerStarted) {
  stand_in("sleep 30 & echo $! > \"$(dirname \"$0\")/child\"; echo started >&2; exit 1");
  auto opened = open_browser("http://localhost:8000", record_late_failures());
  pid_t child = std::stoi(read("child"));
  kill(child, SIGKILL);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "xdg-open exited with status 1: started");
}

// An opener that runs the browser itself ends only with the browser.
TEST_F(OpenBrowser, LeavesAnOpenerThatOutlivesTheWaitRunning) {
  stand_in(std::string(RECORD_PID) + "exec sleep 30");
  auto opened = open_browser("http://localhost:8000", record_late_failures());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  ASSERT_TRUE(opened->has_value()) << "no watch of an opener that still runs";
  pid_t pid = std::stoi(read("pid"));
  opened->reset();
  // Still a running child of this process: neither killed nor reaped.
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  EXPECT_TRUE(late_failures().empty());
}

TEST_F(OpenBrowser, ReapsAnOpenerThatEndsLaterAndHandsOverItsFailure) {
  struct Case {
    std::string body;
    std::vector<std::string> late_failures;
  };
  const Case cases[] = {
      {"sleep 3; echo 'no browser' >&2; exit 3", {"xdg-open exited with status 3: no browser"}},
      {"sleep 3", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    late_failures_.clear();
    stand_in(std::string(RECORD_PID) + c.body);
    auto opened = open_browser("http://localhost:8000", record_late_failures());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ASSERT_TRUE(opened->has_value()) << "no watch of an opener that still runs";
    pid_t pid = std::stoi(read("pid"));
    EXPECT_TRUE(wait_until_reaped(pid, 10s)) << "the opener was not reaped";
    // The failure is handed over after the reaping; the watch's end waits for it.
    opened->reset();
    EXPECT_EQ(late_failures(), c.late_failures);
  }
}

}  // namespace
}  // namespace pellory
