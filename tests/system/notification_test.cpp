// The desktop notification of a browser that could not be opened, shown by
// a real notification service (dunst, which prints what it shows, on a
// virtual display and a session bus of the test's own), and the same
// failure where no notification can be shown.

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "desktop_session.hpp"
#include "harness.hpp"
#include "http_client.hpp"

namespace pellory {
namespace {

using namespace std::chrono_literals;

bool installed(const char* programs) {
  return std::system(fmt::format("for p in {}; do command -v $p; done >/dev/null", programs)
                         .c_str()) == 0;
}

// A failing opener and the machine's own notify-send, if any.
ToolOptions failing_opener_with(std::vector<std::string> environment) {
  ToolOptions options;
  options.opener_exit_status = 3;
  options.opener_stderr = "no display\n";
  options.notifier = Notifier::Installed;
  options.environment = std::move(environment);
  return options;
}

// The log says what it always says (the opener's failure, then the
// address), nothing comes on standard error, and the tool serves. Returns
// the port.
std::optional<std::uint16_t> expect_log_and_serving(Tool& tool) {
  std::optional<std::uint16_t> port = tool.wait_for_port();
  if (!port) return std::nullopt;
  std::string advice = fmt::format("[INFO] Open http://localhost:{} in your browser", *port);
  if (!tool.wait_for_line(advice, 5s)) return std::nullopt;
  std::vector<std::string> lines = tool.lines();
  auto error = std::ranges::find_if(lines, [](const std::string& line) {
    return line.starts_with("[ERROR] Couldn't open a browser: ");
  });
  // A scan thread's line may come between the two.
  EXPECT_LT(error, std::ranges::find(lines, advice)) << tool.transcript();
  EXPECT_EQ(tool.count_lines("[ERROR]", Match::Prefix), 1u) << tool.transcript();
  std::expected<Response, std::string> beat = fetch(*port, request("GET", "/heartbeat", *port));
  EXPECT_TRUE(beat && beat->status == 200) << (beat ? "" : beat.error());
  EXPECT_EQ(tool.error_output(), "");
  return port;
}

class NotificationTest : public SystemTest {};

TEST_F(NotificationTest, TheNotificationServiceShowsTheAddressAndTheWait) {
  if (!installed("Xvfb dbus-run-session dbus-send dunst notify-send"))
    GTEST_SKIP() << "needs Xvfb, dbus, dunst and libnotify-bin (scripts/setup test)";
  auto x_server = XServer::start();
  ASSERT_TRUE(x_server) << x_server.error();
  std::string display = "DISPLAY=" + (*x_server)->display();
  auto bus = SessionBus::start({"dunst", "-print"}, {display});
  ASSERT_TRUE(bus) << bus.error();
  // Bounded generously: on a busy machine, or at its first start on a new
  // system, dunst has been seen not to start within 10 s.
  ASSERT_TRUE((*bus)->wait_for_name("org.freedesktop.Notifications", 30s))
      << "dunst did not start: " << (*bus)->errors();

  Tool& tool = start_tool(failing_opener_with({(*bus)->environment(), display}));
  std::optional<std::uint16_t> port = expect_log_and_serving(tool);
  ASSERT_TRUE(port);
  std::string body = fmt::format(
      "Open http://localhost:{} in your browser. Pellory Connect waits 10 seconds for it, then "
      "ends.",
      *port);
  auto deadline = Clock::now() + 10s;
  while ((*bus)->output().find("summary:") == std::string::npos && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  std::string shown = (*bus)->output();
  EXPECT_NE(shown.find("appname: 'Pellory Connect'"), std::string::npos) << shown;
  EXPECT_NE(shown.find("summary: 'Pellory Connect could not open the browser'"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find(fmt::format("body: '{}'", body)), std::string::npos) << shown;
}

// Without a notification service, without a session bus or without
// notify-send, the log alone says it, as before.
TEST_F(NotificationTest, WithoutANotificationServiceOnlyTheLogSaysIt) {
  if (!installed("dbus-run-session")) GTEST_SKIP() << "needs dbus (scripts/setup test)";
  auto bus = SessionBus::start({"sleep", "60"}, {});
  ASSERT_TRUE(bus) << bus.error();
  ToolOptions no_notify_send;
  no_notify_send.opener = Opener::Missing;  // PATH holds neither program
  no_notify_send.notifier = Notifier::Installed;
  struct Case {
    const char* name;
    ToolOptions options;
  };
  const Case cases[] = {
      {"a session bus without a notification service",
       failing_opener_with({(*bus)->environment()})},
      {"no session bus", failing_opener_with({})},
      {"no notify-send", no_notify_send},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tool& tool = start_tool(c.options);
    EXPECT_TRUE(expect_log_and_serving(tool));
    tool.stop_all();
  }
}

}  // namespace
}  // namespace pellory
