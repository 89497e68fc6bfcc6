// Start-up and end of life of the program: port choice, URL opener, idle
// shutdown.

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <thread>

#include "harness.hpp"
#include "http_client.hpp"

namespace pellory {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view SHUTDOWN_LINE = "[INFO] Server shutting down due to timeout";

class StartupTest : public SystemTest {};

// Takes the first count ports of the range, from 8000 upwards.
std::vector<PortBlocker> block_ports(unsigned count) {
  std::vector<PortBlocker> blockers;
  for (unsigned i = 0; i < count; ++i) blockers.emplace_back(static_cast<std::uint16_t>(8000 + i));
  return blockers;
}

bool all_blocked(const std::vector<PortBlocker>& blockers) {
  return std::ranges::all_of(blockers, [](const PortBlocker& b) { return b.ok(); });
}

// The test itself holds one socket per blocked port.
void allow_open_files(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int heartbeat_status(std::uint16_t port) {
  std::expected<Response, std::string> response = fetch(port, request("GET", "/heartbeat", port));
  EXPECT_TRUE(response) << response.error();
  return response ? response->status : 0;
}

std::vector<std::string> error_lines(const Tool& tool) {
  std::vector<std::string> errors;
  for (const std::string& line : tool.lines()) {
    if (line.starts_with("[ERROR]")) errors.push_back(line);
  }
  return errors;
}

ToolOptions failing_opener(int exit_status, std::string error_output) {
  ToolOptions options;
  options.opener_exit_status = exit_status;
  options.opener_stderr = std::move(error_output);
  return options;
}

ToolOptions missing_opener() {
  ToolOptions options;
  options.opener = Opener::Missing;
  return options;
}

// The desktop notification of a browser that could not be opened.
std::vector<std::vector<std::string>> browser_failure_notice(std::uint16_t port) {
  return {{"--app-name=Pellory Connect", "--icon=pellory-connect",
           "Pellory Connect could not open the browser",
           fmt::format("Open http://localhost:{} in your browser. Pellory Connect waits 10 "
                       "seconds for it, then ends.",
                       port)}};
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The shutdown line about ten seconds after since, then exit status 0.
void expect_idle_shutdown(Tool& tool, Clock::time_point since, Duration wait) {
  ASSERT_TRUE(tool.wait_for_line(SHUTDOWN_LINE, wait));
  double idle = seconds_since(since);
  EXPECT_GE(idle, 9.0);
  EXPECT_LE(idle, 13.0);
  std::optional<int> status = tool.wait_exit(5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

// The loop answers while the opener still runs, so a test that looks at
// the stand-in's record waits for it first.
bool wait_for_opener_end(const Tool& tool, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (!tool.opener_finished() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return tool.opener_finished();
}

bool wait_for_opener_call(const Tool& tool, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (tool.opener_calls().empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return !tool.opener_calls().empty();
}

//---------------------------------------------------------------------------

TEST_F(StartupTest, ServesOnTheFirstFreePortAndOpensTheBrowserThere) {
  allow_open_files(2048);
  struct Case {
    const char* name;
    unsigned taken;  // ports taken from 8000 upwards
    std::uint16_t port;
  };
  const Case cases[] = {
      {"all free", 0, 8000},
      {"8000 taken", 1, 8001},
      {"only 9000 free", 1000, 9000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PortBlocker> blockers = block_ports(c.taken);
    ASSERT_TRUE(all_blocked(blockers));
    Tool& tool = start_tool();

    std::optional<std::uint16_t> port = tool.wait_for_port();
    ASSERT_TRUE(port);
    EXPECT_EQ(*port, c.port);
    EXPECT_EQ(heartbeat_status(c.port), 200);
    ASSERT_TRUE(wait_for_opener_end(tool, 5s));
    std::vector<std::vector<std::string>> expected_calls = {
        {fmt::format("http://localhost:{}", c.port)}};
    EXPECT_EQ(tool.opener_calls(), expected_calls);
    EXPECT_EQ(error_lines(tool), std::vector<std::string>{}) << tool.transcript();
    EXPECT_TRUE(tool.notifier_calls().empty()) << "a notification although the browser opened";
    tool.stop();
  }
}

// The browser that the opener starts inherits what the opener has: input
// and output on /dev/null, error output to a pipe, and nothing else: no
// socket, not the log, no descriptor the tool watches the opener with.
TEST_F(StartupTest, TheOpenerInheritsOnlyTheStandardDescriptors) {
  Tool& tool = start_tool();
  ASSERT_TRUE(tool.wait_for_port());
  ASSERT_EQ(heartbeat_status(8000), 200);
  ASSERT_TRUE(wait_for_opener_end(tool, 5s));
  std::vector<std::string> targets = tool.opener_descriptors();
  ASSERT_FALSE(targets.empty());
  // The stand-in's shell holds its script and the record it writes.
  auto standard_or_own = [](std::string_view target) {
    return target == "/dev/null" || target.starts_with("pipe:") ||
           target.ends_with("/xdg-open") || target.ends_with("/calls.fds");
  };
  for (const std::string& target : targets)
    EXPECT_TRUE(standard_or_own(target))
        << target << " among " << fmt::format("{}", fmt::join(targets, " "));
}

// Closed standard descriptors are opened on /dev/null first, so no socket
// takes their numbers.
TEST_F(StartupTest, OpensClosedStandardDescriptorsOnDevNull) {
  ToolOptions options;
  options.closed_input_and_error = true;
  Tool& tool = start_tool(options);
  ASSERT_TRUE(tool.wait_for_port());
  ASSERT_EQ(heartbeat_status(8000), 200);
  EXPECT_EQ(tool.descriptor_target(0), "/dev/null");
  EXPECT_EQ(tool.descriptor_target(2), "/dev/null");
}

TEST_F(StartupTest, EndsWithOneErrorLineWhenNoPortIsFree) {
  allow_open_files(2048);
  std::vector<PortBlocker> blockers = block_ports(1001);
  ASSERT_TRUE(all_blocked(blockers));
  Tool& tool = start_tool();

  std::optional<int> status = tool.wait_exit(5s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status << "\n" << tool.transcript();
  EXPECT_NE(WEXITSTATUS(*status), 0);
  EXPECT_EQ(tool.output(), "[ERROR] Couldn't find ANY free port in range 8000..=9000\n");
  EXPECT_TRUE(tool.opener_calls().empty());
}

// A process without a descriptor to spare says so, rather than that every
// port is taken.
TEST_F(StartupTest, OutOfDescriptorsEndsWithThatError) {
  ToolOptions options;
  // Standard input, output and error, and one for the loader and the first
  // socket.
  options.max_open_files = 4;
  Tool& tool = start_tool(options);

  std::optional<int> status = tool.wait_exit(5s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status << "\n" << tool.transcript();
  EXPECT_NE(WEXITSTATUS(*status), 0);
  EXPECT_EQ(tool.output(),
            "[ERROR] Couldn't open a listening socket: Too many open files (os error 24)\n");
  EXPECT_TRUE(tool.opener_calls().empty());
}

TEST_F(StartupTest, StopsWhenTheScanThreadCannotBeCreated) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer starts a thread of its own, which takes the task limit";
#endif
  // The main thread and the server's thread fit, the scan's thread not.
  ToolOptions options;
  options.max_tasks = 2;
  Tool& tool = start_tool(options);
  std::optional<int> status = tool.wait_exit(5s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status << "\n" << tool.transcript();
  EXPECT_NE(WEXITSTATUS(*status), 0);
  EXPECT_EQ(tool.error_output(),
            "failed to spawn thread: Resource temporarily unavailable (os error 11)\n");
  EXPECT_EQ(tool.lines(), (std::vector<std::string>{"[INFO] Starting server on port 8000"}));
  EXPECT_TRUE(tool.opener_calls().empty());
}

// With no request, the idle time counts from the opener's end: the tool
// ends about ten seconds after it, not after its own start.
TEST_F(StartupTest, EndsAboutTenSecondsAfterTheOpenerWithoutRequests) {
  ToolOptions options;
  options.opener_delay = 1500ms;
  Tool& tool = start_tool(options);
  ASSERT_TRUE(tool.wait_for_port());
  ASSERT_TRUE(wait_for_opener_end(tool, 5s));
  expect_idle_shutdown(tool, Clock::now(), 15s);
}

struct FirstHeartbeat {
  std::uint16_t port;
  Clock::time_point started;  // when the start line was read
};

// Waits for the start line, then sends a heartbeat at once and waits 3 s at
// most for its 200.
std::optional<FirstHeartbeat> first_heartbeat(Tool& tool) {
  std::optional<std::uint16_t> port = tool.wait_for_port();
  if (!port) return std::nullopt;
  Clock::time_point started = Clock::now();
  std::expected<Response, std::string> response =
      fetch(*port, request("GET", "/heartbeat", *port), 3s);
  if (!response || response->status != 200) {
    ADD_FAILURE() << (response ? fmt::format("status {}", response->status) : response.error())
                  << "\n" << tool.transcript();
    return std::nullopt;
  }
  return FirstHeartbeat{*port, started};
}

// On a desktop without a helper of its own, xdg-open runs the browser
// itself and ends only when the user closes it.
TEST_F(StartupTest, ServesWhileTheOpenerRunsAndLeavesItRunning) {
  ToolOptions options;
  options.opener_delay = 30s;
  options.opener_noise = 1 << 20;  // as a browser logging to its error output
  Tool& tool = start_tool(options);
  std::optional<FirstHeartbeat> first = first_heartbeat(tool);
  ASSERT_TRUE(first);
  Clock::time_point started = first->started;
  EXPECT_LE(seconds_since(started), 3.0);
  Clock::time_point answered = Clock::now();

  // Recorded after the noise: all of it was written, none of it blocked.
  ASSERT_TRUE(wait_for_opener_call(tool, 5s));
  std::optional<pid_t> opener = tool.opener_pid();
  ASSERT_TRUE(opener);
  EXPECT_EQ(process_state(*opener), ProcessState::Running);
  ASSERT_EQ(tool.opener_calls().size(), 1u);

  expect_idle_shutdown(tool, answered, 15s);
  EXPECT_EQ(process_state(*opener), ProcessState::Running) << "the tool ended its opener";
  EXPECT_FALSE(tool.opener_finished());
  EXPECT_EQ(error_lines(tool), std::vector<std::string>{}) << tool.transcript();
  tool.stop_all();
  EXPECT_TRUE(wait_until_ended(*opener, 5s));
}

// An opener in the foreground (one that runs the browser itself) does not
// hold the page back; its failure is logged when it comes.
TEST_F(StartupTest, AnswersWhileTheOpenerRunsAndLogsItsFailureWhenItComes) {
  ToolOptions options = failing_opener(3, "no display\n");
  options.opener_delay = 5s;
  Tool& tool = start_tool(options);
  std::optional<FirstHeartbeat> first = first_heartbeat(tool);
  ASSERT_TRUE(first);
  Clock::time_point started = first->started;
  EXPECT_FALSE(tool.opener_finished()) << "answered only once the opener had ended";
  EXPECT_EQ(error_lines(tool), std::vector<std::string>{});
  EXPECT_TRUE(tool.notifier_calls().empty());

  std::string error = "[ERROR] Couldn't open a browser: xdg-open exited with status 3: no display";
  ASSERT_TRUE(tool.wait_for_line(error, 10s));
  EXPECT_GE(seconds_since(started), 4.0) << "logged before the opener failed";
  // Reaped before its failure is logged, so no zombie is left.
  std::optional<pid_t> opener = tool.opener_pid();
  ASSERT_TRUE(opener);
  EXPECT_EQ(process_state(*opener), ProcessState::Gone);
  std::string advice =
      fmt::format("[INFO] Open http://localhost:{} in your browser", first->port);
  ASSERT_TRUE(tool.wait_for_line(advice, 2s));
  std::vector<std::string> lines = tool.lines();
  // A scan thread's line may come between the two.
  EXPECT_LT(std::ranges::find(lines, error), std::ranges::find(lines, advice))
      << tool.transcript();
  EXPECT_EQ(tool.notifier_calls(1, 5s), browser_failure_notice(first->port));
  EXPECT_EQ(heartbeat_status(first->port), 200);
}

// Without a desktop of its own (no GNOME, KDE or Xfce session), the
// machine's xdg-open runs the default browser itself, in the foreground.
TEST_F(StartupTest, ServesThePageWhileXdgOpenRunsTheBrowser) {
  // A browser that notes its PID and arguments, then stays open.
  auto home = DesktopHome::create(
      "#!/bin/sh\n"
      "printf '%s\\n' \"$$\" \"$@\" >\"$HOME/browser.call\"\n"
      "exec sleep 30\n");
  ASSERT_TRUE(home) << home.error();
  ToolOptions options;
  options.opener = Opener::Installed;
  options.environment = (*home)->environment();
  options.environment.push_back("DISPLAY=:0");  // nothing is drawn on it
  Tool& tool = start_tool(options);
  std::optional<std::uint16_t> port = tool.wait_for_port();
  ASSERT_TRUE(port);

  std::optional<std::string> browser_pid =
      wait_for_first_line((*home)->home() + "/browser.call", 10s);
  ASSERT_TRUE(browser_pid) << "xdg-open did not start the default browser\n" << tool.transcript();
  std::expected<Response, std::string> page = fetch(*port, request("GET", "/", *port), 5s);
  ASSERT_TRUE(page) << page.error() << "\n" << tool.transcript();
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Pellory Connect"), std::string::npos);
  pid_t browser = std::stoi(*browser_pid);
  EXPECT_EQ(process_state(browser), ProcessState::Running)
      << "the page was answered after the browser ended";
  std::ifstream call((*home)->home() + "/browser.call");
  std::vector<std::string> call_lines;
  for (std::string line; std::getline(call, line);) call_lines.push_back(line);
  std::vector<std::string> expected_call = {*browser_pid,
                                            fmt::format("http://localhost:{}", *port)};
  EXPECT_EQ(call_lines, expected_call);
  EXPECT_EQ(error_lines(tool), std::vector<std::string>{}) << tool.transcript();
  tool.stop_all();
  EXPECT_TRUE(wait_until_ended(browser, 5s));
}

TEST_F(StartupTest, GoesOnServingWhenTheBrowserCannotBeOpened) {
  struct Case {
    const char* name;
    ToolOptions options;
    const char* detail_wanted;
    bool (*detail_ok)(std::string_view detail);
  };
  const Case cases[] = {
      {"opener fails", failing_opener(3, "no display\nsecond line\n"),
       "the opener's whole error output",
       [](std::string_view detail) {
         return detail.find("no display") != detail.npos &&
                detail.find("second line") != detail.npos;
       }},
      // Either the program's own attempt to start it fails (ENOENT) or a
      // shell it goes through reports the command as not found.
      {"no opener on PATH", missing_opener(), "why the opener could not be started",
       [](std::string_view detail) {
         return detail.find("No such file or directory") != detail.npos ||
                detail.find("not found") != detail.npos;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tool& tool = start_tool(c.options);
    std::optional<std::uint16_t> port = tool.wait_for_port();
    ASSERT_TRUE(port);
    constexpr std::string_view prefix = "[ERROR] Couldn't open a browser: ";
    std::optional<std::string> error = tool.wait_for_line(prefix, 5s, Match::Prefix);
    std::string advice = fmt::format("[INFO] Open http://localhost:{} in your browser", *port);
    ASSERT_TRUE(tool.wait_for_line(advice, 5s));
    ASSERT_TRUE(error);
    EXPECT_TRUE(c.detail_ok(std::string_view(*error).substr(prefix.size())))
        << "wanted " << c.detail_wanted << " in: " << *error;

    std::vector<std::string> lines = tool.lines();
    EXPECT_LT(std::ranges::find(lines, *error) - lines.begin(),
              std::ranges::find(lines, advice) - lines.begin())
        << "the advice comes after the error\n"
        << tool.transcript();
    // The notification shows the same; notify-send gets no descriptor of
    // the tool's, only /dev/null (its shell holds its script and record).
    EXPECT_EQ(tool.notifier_calls(1, 5s), browser_failure_notice(*port));
    std::vector<std::string> targets = tool.notifier_descriptors();
    EXPECT_FALSE(targets.empty());
    for (const std::string& target : targets)
      EXPECT_TRUE(target == "/dev/null" || target.ends_with("/notifier/notify-send") ||
                  target.ends_with("/notifier/calls.fds"))
          << target;
    EXPECT_EQ(heartbeat_status(*port), 200);
    tool.stop();
  }
}

TEST_F(StartupTest, StartsAgainOnTheSamePortRightAfterItEnded) {
  Tool& first = start_tool();
  ASSERT_EQ(first.wait_for_port(), 8000);
  {
    // The server closes first, so its side of the connection lingers in
    // TIME_WAIT on port 8000.
    std::expected<Connection, std::string> connection = Connection::open(8000);
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(connection->send(request("GET", "/heartbeat", 8000, "Connection: close\r\n")));
    std::expected<Response, std::string> response = connection->read_response();
    ASSERT_TRUE(response) << response.error();
    ASSERT_TRUE(connection->read_closed(2s));
  }
  std::optional<int> status = first.wait_exit(15s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  ASSERT_GT(count_time_wait(8000), 0) << "no connection lingers on port 8000; nothing to show";

  Tool& second = start_tool();
  EXPECT_EQ(second.wait_for_port(), 8000);
}

TEST_F(StartupTest, EndsAboutTenSecondsAfterStartWithoutRequests) {
  Tool& tool = start_tool();
  ASSERT_TRUE(tool.wait_for_port());
  expect_idle_shutdown(tool, Clock::now(), 15s);
}

}  // namespace
}  // namespace pellory
