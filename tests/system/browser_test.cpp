// The page in real browsers: headless Chromium and Firefox ESR, driven by
// tests/browser/page_test.mjs through one library (puppeteer-core), load
// the real program's page while it scans a lab of devices, follow the
// page's reloads, open the dialogs, start a remote update, let the
// heartbeat keep the tool alive, and see the tool end once it is closed.
// Then the browsers that xdg-open starts itself on a desktop without a
// helper of its own.

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "desktop_session.hpp"
#include "harness.hpp"
#include "lab/admin_device.hpp"
#include "lab/lab.hpp"

namespace pellory {
namespace {

using namespace std::chrono_literals;

struct Finished {
  int status = -1;  // wait status
  std::string output;
};

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  return text;
}

// Runs node with the script in a process group of its own, so that the
// browser it starts can be stopped with it, and waits at most `timeout`.
std::expected<Finished, std::string> run_node(const std::vector<std::string>& args,
                                              Duration timeout) {
  int output_fd = memfd_create("browser-test-output", MFD_CLOEXEC);
  if (output_fd < 0) return std::unexpected("memfd_create failed");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("node"));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return std::unexpected("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    setpgid(0, 0);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(output_fd, 1);
    dup2(output_fd, 2);
    execvp("node", argv.data());
    _exit(127);
  }
  Finished finished;
  auto deadline = Clock::now() + timeout;
  while (waitpid(pid, &finished.status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &finished.status, 0);
      finished.output = "(timed out)\n";
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  kill(-pid, SIGKILL);  // whatever the browser left behind
  finished.output += read_all(output_fd);
  close(output_fd);
  return finished;
}

// Runs one of tests/browser's scripts with its config, and prints what it
// printed; a test failure unless it ran and exited with 0.
void run_script(const char* script, const std::string& config, Duration timeout, const Tool& tool) {
  std::expected<Finished, std::string> finished = run_node({script, config}, timeout);
  ASSERT_TRUE(finished) << finished.error();
  std::cout << finished->output;
  EXPECT_TRUE(WIFEXITED(finished->status) && WEXITSTATUS(finished->status) == 0)
      << "node's wait status " << finished->status << "\n"
      << finished->output << tool.transcript();
}

bool installed(const std::string& programs) {
  return std::system(fmt::format("for p in {}; do command -v $p; done >/dev/null", programs)
                         .c_str()) == 0;
}

// A browser as the page test drives it: puppeteer's name for it, Debian's
// program, the suffix of its screenshots and the test's name.
struct Browser {
  const char* name;
  const char* executable;
  const char* screenshot_suffix;
  const char* test_name;
};

void PrintTo(const Browser& browser, std::ostream* out) { *out << browser.test_name; }

const Browser BROWSERS[] = {
    {"chrome", "/usr/bin/chromium", "", "Chromium"},
    {"firefox", "/usr/bin/firefox-esr", "-firefox", "FirefoxEsr"},
};

// A device that takes only the password "Right-Horse-47".
lab::AdminAnswer device_admin(const lab::AdminRequest& request) {
  if (request.target == "/admin/login") {
    if (request.body == "user=admin&password=Right-Horse-47")
      return {.status = 302, .reason = "Found", .headers = {{"Location", "/admin/"}, {"Set-Cookie", "sid=1; Path=/"}}};
    return {.status = 302, .reason = "Found", .headers = {{"Location", "/admin/login?failed"}}};
  }
  if (request.target == "/admin/settings/check_updates" && request.header("Cookie") == "sid=1")
    return {.body = R"({"packages": [{"name": "core", "display_name": "Core"}, {"name": "webui", "display_name": "Web UI"}]})"};
  if (request.target == "/admin/settings/update" && request.header("Cookie") == "sid=1") return {};
  if (request.target.starts_with("/admin/")) return {};
  return {.status = 404, .reason = "Not Found"};
}

// The machine's xdg-open on a desktop without a helper of its own: the
// user's settings and a display.
ToolOptions on_desktop(const DesktopHome& home, const XServer& x_server) {
  ToolOptions options;
  options.opener = Opener::Installed;
  options.environment = home.environment();
  options.environment.push_back("DISPLAY=" + x_server.display());
  return options;
}

class BrowserTest : public SystemTest {};
class BrowserPageTest : public SystemTest, public ::testing::WithParamInterface<Browser> {};

TEST_P(BrowserPageTest, ScansListsOpensDialogsKeepsTheToolAliveAndEnds) {
  const Browser& browser_under_test = GetParam();
  if (!installed(fmt::format("{} node", browser_under_test.executable)))
    GTEST_SKIP() << "needs " << browser_under_test.executable
                 << " and node (scripts/setup test)";
  struct Listed {
    std::string hostname;
    std::string ip;
  };
  // In name order, as the page lists them. "null" would become another
  // value if the dialog read it through jQuery's .data().
  const std::vector<Listed> listed{{"a/b<c>", "198.18.1.10"},
                                   {"null", "198.18.1.11"},
                                   {"pellory-kitchen", "198.18.1.12"},
                                   {"pellory-workshop", "198.18.2.20"}};
  auto lab = lab::Lab::create({
      {"198.18.1.1", 24,
       {{lab::pellory_device("198.18.1.10", "a/b<c>"), lab::pellory_device("198.18.1.11", "null")},
        {lab::pellory_device("198.18.1.12", "pellory-kitchen")}}},
      {"198.18.2.1", 24, {{lab::pellory_device("198.18.2.20", "pellory-workshop")}}},
  });
  ASSERT_TRUE(lab) << lab.error();
  // pellory-kitchen's admin interface takes admin/Right-Horse-47 and offers two packages.
  auto admin = lab::AdminDevice::start((*lab)->device_host_process(0, 1), "198.18.1.12", device_admin);
  ASSERT_TRUE(admin) << admin.error();

  Tool& tool = start_tool();
  std::optional<std::uint16_t> port = tool.wait_for_port();
  ASSERT_TRUE(port) << tool.transcript();

  std::string hosts;
  for (const Listed& host : listed)
    hosts += fmt::format("{}{{\"hostname\": \"{}\", \"ip\": \"{}\"}}", hosts.empty() ? "" : ", ",
                         host.hostname, host.ip);
  std::filesystem::create_directories(SCREENSHOT_DIR);
  const char* loads = std::getenv("PELLORY_MEASURE_LOADS");  // set by scripts/bench-page
  auto screenshot = [&](std::string_view name) {
    return fmt::format("{}/{}{}.png", SCREENSHOT_DIR, name, browser_under_test.screenshot_suffix);
  };
  std::string config = fmt::format(
      R"({{"browser": "{}", "executable": "{}", )"
      R"("port": {}, "hosts": [{}], "icon_host": "{}", "screenshot": "{}", "measure_loads": {}, )"
      R"("update": {{"index": 2, "user": "admin", "password": "Right-Horse-47", "wrong_password": "wrong", )"
      R"("screenshot": "{}"}}}})",
      browser_under_test.name, browser_under_test.executable, *port, hosts, PELLORY_ICON_HOST,
      screenshot("finished-page"), loads ? loads : "0", screenshot("remote-update"));

  ASSERT_NO_FATAL_FAILURE(run_script(BROWSER_SCRIPT, config, 150s, tool));

  std::optional<int> status = tool.wait_exit(15s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << tool.transcript();
  EXPECT_TRUE(tool.wait_for_line("[INFO] Server shutting down due to timeout", 1s));

  std::vector<std::string> updates;
  for (const lab::AdminRequest& request : (*admin)->requests())
    if (request.target == "/admin/settings/update") updates.push_back(request.body);
  EXPECT_EQ(updates, std::vector<std::string>{"packages[]=core&packages[]=webui"});
  EXPECT_EQ((tool.output() + tool.error_output()).find("Right-Horse"), std::string::npos) << tool.transcript();
}

// Without a desktop of its own, xdg-open runs the default browser itself
// and ends only when it is closed: here Debian's Chromium, with windows on
// a virtual display, loads the page meanwhile.
INSTANTIATE_TEST_SUITE_P(Browsers, BrowserPageTest, ::testing::ValuesIn(BROWSERS),
                         [](const ::testing::TestParamInfo<Browser>& info) {
                           return std::string(info.param.test_name);
                         });

TEST_F(BrowserTest, XdgOpenStartsChromiumAndThePageLoads) {
  if (!installed("chromium node Xvfb"))
    GTEST_SKIP() << "needs chromium, node and Xvfb on PATH (scripts/setup test)";
  auto x_server = XServer::start();
  ASSERT_TRUE(x_server) << x_server.error();
  // As root Chromium runs only without its sandbox; the other flags keep it
  // from fetching anything of its own, and the DevTools port lets the
  // script find the page.
  auto home = DesktopHome::create(
      "#!/bin/sh\n"
      "echo \"$$\" >\"$HOME/browser.pid\"\n"
      "exec chromium --no-sandbox --disable-background-networking --disable-component-update \\\n"
      "  --disable-sync --no-first-run --no-default-browser-check --disable-gpu \\\n"
      "  --password-store=basic --user-data-dir=\"$HOME/profile\" \\\n"
      "  --remote-debugging-port=0 \"$@\"\n");
  ASSERT_TRUE(home) << home.error();
  Tool& tool = start_tool(on_desktop(**home, **x_server));
  std::optional<std::uint16_t> port = tool.wait_for_port();
  ASSERT_TRUE(port);

  std::optional<std::string> browser_pid =
      wait_for_first_line((*home)->home() + "/browser.pid", 10s);
  ASSERT_TRUE(browser_pid) << "xdg-open did not start the default browser\n" << tool.transcript();
  std::optional<std::string> devtools_port =
      wait_for_first_line((*home)->home() + "/profile/DevToolsActivePort", 30s);
  ASSERT_TRUE(devtools_port) << "Chromium did not open its DevTools port\n" << tool.transcript();

  std::filesystem::create_directories(SCREENSHOT_DIR);
  std::string config = fmt::format(
      R"({{"devtools_port": {}, "url": "http://localhost:{}/", "screenshot": "{}"}})",
      *devtools_port, *port, SCREENSHOT_DIR "/opened-by-xdg-open.png");
  ASSERT_NO_FATAL_FAILURE(run_script(OPENED_PAGE_SCRIPT, config, 60s, tool));
  EXPECT_EQ(process_state(std::stoi(*browser_pid)), ProcessState::Running)
      << "the page loaded only after the browser had ended";
  EXPECT_EQ(tool.count_lines("[ERROR]", Match::Prefix), 0u) << tool.transcript();
  // Chromium and its helpers run in the tool's process group.
  tool.stop_all();
  EXPECT_TRUE(wait_until_ended(std::stoi(*browser_pid), 5s));
}

// Firefox ESR, the default browser of Debian's desktops, through its own
// desktop entry: with no instance running, xdg-open runs it in the
// foreground and ends only with it, and the tool serves the page meanwhile.
TEST_F(BrowserTest, XdgOpenRunsFirefoxInTheForegroundAndThePageLoads) {
  const std::string entry = "/usr/share/applications/firefox-esr.desktop";
  if (!installed("firefox-esr Xvfb") || !std::filesystem::exists(entry))
    GTEST_SKIP() << "needs firefox-esr and Xvfb (scripts/setup test)";
  auto x_server = XServer::start();
  ASSERT_TRUE(x_server) << x_server.error();
  auto home = DesktopHome::with_default("firefox-esr.desktop");
  ASSERT_TRUE(home) << home.error();
  // Firefox's first start in a new home makes its profile, and on a new
  // machine its font caches, which on a busy one takes longer than the
  // tool waits for a page; a user's Firefox has both. One headless start
  // makes them before the tool runs.
  std::string settings;
  for (const std::string& entry : (*home)->environment()) settings += entry + " ";
  std::string warm_up = fmt::format(
      "env {}timeout 60 firefox-esr --headless --screenshot {}/warm-up.png about:blank "
      ">/dev/null 2>&1",
      settings, (*home)->home());
  ASSERT_EQ(std::system(warm_up.c_str()), 0) << warm_up;
  Tool& tool = start_tool(on_desktop(**home, **x_server));
  ASSERT_TRUE(tool.wait_for_port());

  // The page and the files it loads, requested by Firefox.
  ASSERT_TRUE(tool.wait_for_line("[DEBUG] Request: GET /", 30s));
  ASSERT_TRUE(tool.wait_for_line("[DEBUG] Request: GET /js/bootstrap.min.js", 10s));
  std::vector<std::string> running = tool.group_commands();
  EXPECT_NE(std::ranges::find(running, "xdg-open"), running.end())
      << "xdg-open has ended: Firefox did not run in the foreground\n"
      << fmt::format("{}", fmt::join(running, " "));
  EXPECT_NE(std::ranges::find(running, "firefox-esr"), running.end())
      << fmt::format("{}", fmt::join(running, " "));
  EXPECT_EQ(tool.count_lines("[ERROR]", Match::Prefix), 0u) << tool.transcript();
  EXPECT_TRUE(tool.notifier_calls().empty());
  tool.stop_all();
}

//---------------------------------------------------------------------------
// The page as a person uses it, with a real window on a virtual display:
// tests/browser/page_use_test.mjs against 60 devices, one of them with the
// longest name the tool reads, a run of one letter with nowhere to break.

class BrowserPageUseTest : public SystemTest, public ::testing::WithParamInterface<Browser> {};

TEST_P(BrowserPageUseTest, KeepsThePlaceTakesKeysFitsNarrowWindowsAndEndsDisabled) {
  const Browser& browser_under_test = GetParam();
  if (!installed(fmt::format("{} node Xvfb", browser_under_test.executable)))
    GTEST_SKIP() << "needs " << browser_under_test.executable
                 << ", node and Xvfb (scripts/setup test)";
  // The tool reads 142 bytes of an answer: the prefix and 128 bytes of name.
  const std::string long_name(128, 'W');
  const int device_hosts = 6;
  const int addresses_per_host = 10;
  lab::Network network{"198.18.1.1", 24, {}};
  for (int host = 0; host < device_hosts; ++host) {
    std::vector<lab::Device> devices;
    for (int index = 0; index < addresses_per_host; ++index) {
      int number = host * addresses_per_host + index + 1;
      std::string name = number == 1 ? long_name : fmt::format("pellory-{:02}", number);
      devices.push_back(lab::pellory_device(fmt::format("198.18.1.{}", 10 + number), name));
    }
    network.device_hosts.push_back(std::move(devices));
  }
  auto lab = lab::Lab::create({network});
  ASSERT_TRUE(lab) << lab.error();
  auto x_server = XServer::start();
  ASSERT_TRUE(x_server) << x_server.error();

  Tool& tool = start_tool();
  std::optional<std::uint16_t> port = tool.wait_for_port();
  ASSERT_TRUE(port) << tool.transcript();
  std::filesystem::create_directories(SCREENSHOT_DIR);
  std::string config = fmt::format(
      R"({{"browser": "{}", "executable": "{}", "display": "{}", "port": {}, "hosts": {}, )"
      R"("long_name": "{}", "screenshot_dir": "{}"}})",
      browser_under_test.name, browser_under_test.executable, (*x_server)->display(), *port,
      device_hosts * addresses_per_host, long_name, SCREENSHOT_DIR);
  ASSERT_NO_FATAL_FAILURE(run_script(PAGE_USE_SCRIPT, config, 150s, tool));
  std::optional<int> status = tool.wait_exit(15s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << tool.transcript();
}

INSTANTIATE_TEST_SUITE_P(Browsers, BrowserPageUseTest, ::testing::ValuesIn(BROWSERS),
                         [](const ::testing::TestParamInfo<Browser>& info) {
                           return std::string(info.param.test_name);
                         });

//---------------------------------------------------------------------------
// What other local users, other web pages and devices cannot do with the
// page, one case of tests/browser/safety_test.mjs per kind of attacker, in
// each browser.

// Another user's process holding [::1]:port before the tool starts, as any
// local user may: it accepts connections and reports each one.
class Squatter {
 public:
  // The squatter once it listens, or an error; skip_reason is set too when
  // this namespace has no ::1.
  static std::expected<std::unique_ptr<Squatter>, std::string> start(std::uint16_t port,
                                                                      std::string& skip_reason) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) return std::unexpected("no user nobody");
    int ready[2];
    int report[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return std::unexpected("pipe2 failed");
    if (pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected("pipe2 failed");
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return std::unexpected("fork failed");
    if (pid == 0) serve(parent, *nobody, port, ready[1], report[1]);
    close(ready[1]);
    close(report[1]);
    auto squatter = std::unique_ptr<Squatter>(new Squatter(pid, report[0]));
    pollfd said{ready[0], POLLIN, 0};
    char word = 0;
    bool heard = poll(&said, 1, 5000) == 1 && read(ready[0], &word, 1) == 1;
    close(ready[0]);
    switch (heard ? word : 0) {
      case 'r': return squatter;
      case 'a': skip_reason = "this namespace has no ::1"; return std::unexpected(skip_reason);
      case 'u': return std::unexpected("the squatter could not become user nobody");
      case 'b': return std::unexpected("the squatter could not take [::1]:" + std::to_string(port));
      default: return std::unexpected("the squatter did not start");
    }
  }

  ~Squatter() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(report_fd_);
  }

  std::size_t connections() {
    char bytes[64];
    for (ssize_t n; (n = read(report_fd_, bytes, sizeof bytes)) > 0;) connections_ += n;
    return connections_;
  }

 private:
  Squatter(pid_t pid, int report_fd) : pid_{pid}, report_fd_{report_fd} {}

  // In the child: only system calls from here on.
  [[noreturn]] static void serve(pid_t parent, const passwd& user, std::uint16_t port, int ready,
                                 int report) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    if (setgroups(0, nullptr) != 0 || setgid(user.pw_gid) != 0 || setuid(user.pw_uid) != 0) {
      (void)!write(ready, "u", 1);
      _exit(1);
    }
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    if (fd < 0 || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      (void)!write(ready, errno == EADDRNOTAVAIL ? "a" : "b", 1);
      _exit(1);
    }
    if (listen(fd, 16) != 0) _exit(1);
    (void)!write(ready, "r", 1);
    // Longer than any test runs; the test kills it before.
    for (int tick = 0; tick < 3000; ++tick) {
      pollfd incoming{fd, POLLIN, 0};
      if (poll(&incoming, 1, 100) != 1) continue;
      int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      (void)!write(report, "c", 1);
      close(connection);
    }
    _exit(0);
  }

  pid_t pid_;
  int report_fd_;
  std::size_t connections_ = 0;
};

class BrowserSafetyTest : public SystemTest, public ::testing::WithParamInterface<Browser> {
 protected:
  // pellory-kitchen's admin interface takes admin/Right-Horse-47; the other
  // device's name begins with a right-to-left override, so that it would
  // show as "kitchen".
  static constexpr const char* KITCHEN = "198.18.1.12";
  static constexpr const char* OVERRIDE = "198.18.1.13";

  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!installed(fmt::format("{} node", GetParam().executable)))
      GTEST_SKIP() << "needs " << GetParam().executable << " and node (scripts/setup test)";
    char dir[] = "/tmp/pellory-safety-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }

  void TearDown() override {
    SystemTest::TearDown();
    admin_.reset();
    lab_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Written by the script's case second_click once it has clicked.
  std::string clicked_file() const { return dir_ + "/clicked"; }

  // The lab with both devices, the kitchen's admin interface and the tool.
  void start_in_lab(lab::AdminScript admin_script = device_admin) {
    auto lab = lab::Lab::create({{"198.18.1.1", 24,
                                  {{lab::pellory_device(KITCHEN, "pellory-kitchen"),
                                    lab::pellory_device(OVERRIDE, "\u202e" "nehctik")}}}});
    ASSERT_TRUE(lab) << lab.error();
    lab_ = std::move(*lab);
    auto admin = lab::AdminDevice::start(lab_->device_host_process(0, 0), KITCHEN, admin_script);
    ASSERT_TRUE(admin) << admin.error();
    admin_ = std::move(*admin);
    tool_ = &start_tool();
    std::optional<std::uint16_t> port = tool_->wait_for_port();
    ASSERT_TRUE(port) << tool_->transcript();
    port_ = *port;
  }

  // Runs one case of the script against the tool; a test failure unless it passes.
  void run_case(std::string_view name) {
    std::string config = fmt::format(
        R"({{"case": "{}", "browser": "{}", "executable": "{}", "port": {}, )"
        R"("url": "http://localhost:{}", )"
        R"("update": {{"hostname": "pellory-kitchen", "ip": "{}", "user": "admin", )"
        R"("password": "Right-Horse-47"}}, "override": {{"hostname": "\u202enehctik", "ip": "{}"}}, )"
        R"("clicked_file": "{}"}})",
        name, GetParam().name, GetParam().executable, port_, port_, KITCHEN, OVERRIDE,
        clicked_file());
    ASSERT_NO_FATAL_FAILURE(run_script(SAFETY_SCRIPT, config, 120s, *tool_));
    EXPECT_EQ((tool_->output() + tool_->error_output()).find("Right-Horse"), std::string::npos)
        << tool_->transcript();
  }

  // The bodies of the requests to one path of the kitchen's admin interface.
  std::vector<std::string> admin_bodies(std::string_view target) const {
    std::vector<std::string> bodies;
    for (const lab::AdminRequest& request : admin_->requests())
      if (request.target == target) bodies.push_back(request.body);
    return bodies;
  }

  std::string dir_;
  std::unique_ptr<lab::Lab> lab_;
  std::unique_ptr<lab::AdminDevice> admin_;
  Tool* tool_ = nullptr;
  std::uint16_t port_ = 0;
};

// Another user holds [::1]:8000 before the tool starts: the tool serves on
// 8001, on both loopback addresses, and the browser sent to its URL gets
// the tool's page, while the squatter gets no connection.
TEST_P(BrowserSafetyTest, AnotherUserOnIpv6LoopbackGetsNothing) {
  std::string skip_reason;
  auto squatter = Squatter::start(8000, skip_reason);
  if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
  ASSERT_TRUE(squatter) << squatter.error();
  start_in_lab();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(port_, 8001);
  run_case("squatter");
  EXPECT_EQ(tool_->opener_calls(), (std::vector<std::vector<std::string>>{{"http://localhost:8001"}}));
  EXPECT_TRUE(tool_->wait_for_line("[DEBUG] Request: GET /", 1s));
  EXPECT_EQ((*squatter)->connections(), 0u);
}

// The browser fetches the framed page, once for each of the two other
// origins, and renders nothing of it: nothing the page loads is requested.
TEST_P(BrowserSafetyTest, AnotherOriginCannotFrameThePage) {
  start_in_lab();
  ASSERT_FALSE(HasFatalFailure());
  run_case("frame");
  EXPECT_GE(tool_->count_lines("[DEBUG] Request: GET /"), 2u) << tool_->transcript();
  EXPECT_EQ(tool_->count_lines("[DEBUG] Request: GET /css/", Match::Prefix), 0u)
      << tool_->transcript();
}

TEST_P(BrowserSafetyTest, AnotherSitesMessageIsNotShownTheToolsOwnIs) {
  start_in_lab();
  ASSERT_FALSE(HasFatalFailure());
  run_case("message");
  EXPECT_EQ(admin_bodies("/admin/settings/update"),
            std::vector<std::string>{"packages[]=core&packages[]=webui"});
}

TEST_P(BrowserSafetyTest, AnotherOriginCannotLoadTheToolsFiles) {
  start_in_lab();
  ASSERT_FALSE(HasFatalFailure());
  run_case("subresource");
}

TEST_P(BrowserSafetyTest, DirectionOverrideStaysInsideTheName) {
  start_in_lab();
  ASSERT_FALSE(HasFatalFailure());
  run_case("override");
}

// The device answers the first login only once the script has clicked
// again and pressed Enter, so those come while the first submission is on
// its way.
TEST_P(BrowserSafetyTest, SecondClickSendsNoSecondUpdate) {
  start_in_lab([clicked = clicked_file()](const lab::AdminRequest& request) {
    if (request.target == "/admin/login") wait_for_first_line(clicked, 30s);
    return device_admin(request);
  });
  ASSERT_FALSE(HasFatalFailure());
  run_case("second_click");
  EXPECT_EQ(admin_bodies("/admin/login").size(), 1u);
  EXPECT_EQ(admin_bodies("/admin/settings/update"),
            std::vector<std::string>{"packages[]=core&packages[]=webui"});
}

INSTANTIATE_TEST_SUITE_P(Browsers, BrowserSafetyTest, ::testing::ValuesIn(BROWSERS),
                         [](const ::testing::TestParamInfo<Browser>& info) {
                           return std::string(info.param.test_name);
                         });

}  // namespace
}  // namespace pellory
