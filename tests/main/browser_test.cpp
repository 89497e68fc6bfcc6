#include "main/browser.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

namespace pellory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes the stand-in's PID into the file "pid" beside it, whole.
constexpr std::string_view RECORD_PID =
    "echo $$ > \"$(dirname \"$0\")/pid.new\"; mv \"$(dirname \"$0\")/pid.new\" \"$(dirname \"$0\")/pid\"\n";

// Reaped processes are gone; a zombie still takes signal 0.
bool wait_until_reaped(pid_t pid, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  return kill(pid, 0) != 0 && errno == ESRCH;
}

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

  // The failures a watch hands over, from its thread.
  OpenerFailure record_failures() {
    return [this](const std::string& failure) {
      std::lock_guard lock{mutex_};
      failures_.push_back(failure);
    };
  }

  std::vector<std::string> failures() {
    std::lock_guard lock{mutex_};
    return failures_;
  }

  // The stand-in's PID, once it has written it (RECORD_PID).
  pid_t wait_for_pid() {
    for (int tries = 0; tries < 1000 && !fs::exists(dir_ / "pid"); ++tries)
      std::this_thread::sleep_for(10ms);
    std::string pid = read("pid");
    return pid.empty() ? -1 : std::stoi(pid);
  }

  // Waits until the watch has reaped the stand-in, then drops the watch,
  // which waits for the failure it hands over: what it handed over.
  std::vector<std::string> failures_once_reaped(std::optional<OpenerWatch>& watch) {
    pid_t pid = wait_for_pid();
    EXPECT_TRUE(pid > 0 && wait_until_reaped(pid, 10s)) << "the opener was not reaped";
    watch.reset();
    return failures();
  }

  fs::path dir_;
  std::string old_path_;
  std::mutex mutex_;
  std::vector<std::string> failures_;
};

std::optional<OpenerWatch> watch_of(std::expected<OpenerWatch, std::string>&& opened) {
  EXPECT_TRUE(opened.has_value()) << opened.error();
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

TEST_F(OpenBrowser, PassesTheUrlAsTheOneArgument) {
  stand_in(std::string(RECORD_PID) + "printf '%s|' \"$#\" \"$@\" > \"$(dirname \"$0\")/args\"");
  auto watch = watch_of(open_browser("http://localhost:8000", record_failures()));
  ASSERT_TRUE(watch);
  EXPECT_EQ(failures_once_reaped(watch), std::vector<std::string>{});
  EXPECT_EQ(read("args"), "1|http://localhost:8000|");
}

// Both ways of learning of the opener's end: a pidfd, and waitpid polls;
// for openers that end within the wait's limit and after it.
constexpr OpenerWait WAITS[] = {
    {OPENER_WAIT, true}, {OPENER_WAIT, false}, {100ms, true}, {100ms, false}};

std::string describe(OpenerWait wait) {
  return fmt::format(" (limit {} ms, {})", wait.limit.count(), wait.pidfd ? "pidfd" : "waitpid");
}

TEST_F(OpenBrowser, ReportsFailuresWithTheFirst4KiBOfTheErrorOutput) {
  // dd writes each block with one write(2): one of 100000 bytes, and one
  // of 8192 that crosses the 4 KiB after 4000 bytes.
  std::ofstream(dir_ / "a") << std::string(100000, 'a');
  std::ofstream(dir_ / "b") << std::string(8192, 'b');
  std::string dd = "dd status=none if=\"$(dirname \"$0\")/";
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"printf 'no display\\r\\n\\tsecond line\\n' >&2; exit 3",
       "xdg-open exited with status 3: no display second line"},
      {"exit 4", "xdg-open exited with status 4"},
      {"kill -9 $$", "xdg-open was ended by signal 9"},
      {dd + "a\" bs=100000 count=1 >&2; exit 1",
       "xdg-open exited with status 1: " + std::string(4096, 'a')},
      {dd + "a\" bs=4000 count=1 >&2; " + dd + "b\" bs=8192 count=1 >&2; exit 1",
       "xdg-open exited with status 1: " + std::string(4000, 'a') + std::string(96, 'b')},
      {"i=0; while [ $i -lt 1000 ]; do printf abcdefgh >&2; i=$((i+1)); done; exit 1",
       "xdg-open exited with status 1: " + [] {
         std::string text;
         for (int i = 0; i < 512; ++i) text += "abcdefgh";
         return text;
       }()},
      {"sleep 0.5; echo 'no browser' >&2; exit 3", "xdg-open exited with status 3: no browser"},
  };
  for (OpenerWait wait : WAITS) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.body + describe(wait));
      failures_.clear();
      fs::remove(dir_ / "pid");
      stand_in(std::string(RECORD_PID) + c.body);
      auto watch = watch_of(open_browser("http://localhost:8000", record_failures(), wait));
      ASSERT_TRUE(watch);
      EXPECT_EQ(failures_once_reaped(watch), std::vector<std::string>{c.error});
    }
  }
}

// A test of its own: under qemu-user, which runs posix_spawn's vfork as a
// plain fork, the failed exec shows as status 127 instead (scripts/cross-check
// leaves it out there).
TEST_F(OpenBrowser, ReportsAMissingOpener) {
  // PATH holds only the empty folder, so an xdg-open installed on the
  // machine is not found either.
  use_path(dir_.string());
  auto opened = open_browser("http://localhost:8000", record_failures());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "failed to run xdg-open: No such file or directory (os error 2)");
  EXPECT_TRUE(failures().empty());
}

// A browser started by the opener keeps its error output open; the opener's
// end is what counts.
TEST_F(OpenBrowser, DoesNotWaitForWhatTheOpenerStarted) {
  stand_in(std::string(RECORD_PID) +
           "sleep 30 & echo $! > \"$(dirname \"$0\")/child\"; echo started >&2; exit 1");
  auto watch = watch_of(open_browser("http://localhost:8000", record_failures()));
  ASSERT_TRUE(watch);
  std::vector<std::string> reported = failures_once_reaped(watch);
  kill(std::stoi(read("child")), SIGKILL);
  EXPECT_EQ(reported, std::vector<std::string>{"xdg-open exited with status 1: started"});
}

// An opener that runs the browser itself ends only with the browser.
TEST_F(OpenBrowser, LeavesAnOpenerThatOutlivesTheWatchRunning) {
  stand_in(std::string(RECORD_PID) + "exec sleep 30");
  auto watch = watch_of(open_browser("http://localhost:8000", record_failures(), {100ms, true}));
  ASSERT_TRUE(watch);
  pid_t pid = wait_for_pid();
  watch.reset();
  // Still a running child of this process: neither killed nor reaped.
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  EXPECT_TRUE(failures().empty());
}

// The wait for the opener lasts until it ends, at most its limit: it runs
// with the clock while the opener runs, then stands still.
TEST_F(OpenBrowser, WaitsUntilTheOpenerEndsOrTheLimitHasPassed) {
  for (bool pidfd : {true, false}) {
    SCOPED_TRACE(pidfd ? "pidfd" : "waitpid");
    fs::remove(dir_ / "pid");
    stand_in(std::string(RECORD_PID) + "exit 0");
    auto before = std::chrono::steady_clock::now();
    auto ending = watch_of(open_browser("http://localhost:8000", record_failures(), {30s, pidfd}));
    ASSERT_TRUE(ending);
    wait_until_reaped(wait_for_pid(), 10s);
    auto reaped = std::chrono::steady_clock::now();
    auto ended = ending->waited_until();
    EXPECT_GE(ended, before);
    EXPECT_LE(ended, reaped);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ending->waited_until(), ended) << "moved on after the opener had ended";
  }

  fs::remove(dir_ / "pid");
  stand_in(std::string(RECORD_PID) + "exec sleep 30");
  auto before = std::chrono::steady_clock::now();
  auto running = watch_of(open_browser("http://localhost:8000", record_failures(), {200ms, true}));
  auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(running);
  EXPECT_GE(running->waited_until(), after) << "stood still while the opener ran";
  std::this_thread::sleep_for(300ms);
  auto limit = running->waited_until();
  EXPECT_GE(limit, before + 200ms);
  EXPECT_LE(limit, after + 200ms);
  pid_t pid = wait_for_pid();
  running.reset();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(failures().empty());
}

// What the opener starts (the browser) keeps its error output and may write
// to it long after the opener, the watch and the tool have ended: it is
// neither blocked by a full pipe nor ended by SIGPIPE.
TEST_F(OpenBrowser, LetsWhatTheOpenerStartedWriteOnAfterwards) {
  std::string writer =
      "(sleep 0.3; head -c 1000000 /dev/zero >&2 && : >\"$(dirname \"$0\")/written\") & ";
  const std::string bodies[] = {writer + "exit 0", std::string(RECORD_PID) + writer + "exec sleep 30"};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    fs::remove(dir_ / "written");
    fs::remove(dir_ / "pid");
    stand_in(body);
    auto watch = watch_of(open_browser("http://localhost:8000", record_failures(), {100ms, true}));
    ASSERT_TRUE(watch);
    watch.reset();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(dir_ / "written") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(dir_ / "written")) << "the writer was blocked or ended";
    if (fs::exists(dir_ / "pid")) {
      pid_t pid = std::stoi(read("pid"));
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  EXPECT_TRUE(failures().empty());
}

}  // namespace
}  // namespace pellory
