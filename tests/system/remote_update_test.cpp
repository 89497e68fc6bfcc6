// Remote updates as the browser sees them: the program posts to a simulated
// device's admin server in the lab, and its 303 carries the outcome to the
// page.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "harness.hpp"
#include "http_client.hpp"
#include "lab/admin_device.hpp"
#include "lab/lab.hpp"
#include "web/form_urlencoded.hpp"
#include "web/url.hpp"

namespace pellory {
namespace {

using namespace std::chrono_literals;
using lab::AdminAnswer;
using lab::AdminRequest;

constexpr const char* DEVICE = "198.18.6.2";
// Another host on the device's network, which a hostile device may point to.
constexpr const char* BYSTANDER = "198.18.6.3";
constexpr const char* TOOL_ADDRESS = "198.18.6.1";
// These three paths serve twice: as keys of the answer table that the device is scripted with, and
// as the targets that it is expected to have been asked for.
constexpr const char* LOGIN = "/admin/login";
constexpr const char* CHECK = "/admin/settings/check_updates";
constexpr const char* UPDATE = "/admin/settings/update";
// Distinctive, and changed by form encoding, so that neither form can hide.
constexpr const char* PASSWORD = "zebra#Quartz 77";

// Status and reason are set apart, so a case can send a reason that doesn't belong to its status.
// The check that answers 500 "Oops" still has to be reported as "500 Internal Server Error", which
// shows that the text in the message comes from the status and not from the wire.
AdminAnswer answer(int status, std::string reason, std::string body = "",
                   std::vector<lab::AdminHeader> headers = {}) {
  return {.status = status, .reason = std::move(reason), .headers = std::move(headers), .body = std::move(body)};
}

// The client follows this redirect, so a table that uses it needs an entry for "/admin/" as well,
// and that path appears among the expected targets between LOGIN and CHECK.
AdminAnswer logged_in() { return answer(302, "Found", "", {{"Location", "/admin/"}, {"Set-Cookie", "sid=42; Path=/"}}); }

// The ip is fixed to DEVICE and all four fields are present. Tests of missing, doubled or
// malformed fields therefore write their bodies by hand.
std::string form(std::string_view hostname, std::string_view user, std::string_view password) {
  return serialize_form({{"hostname", std::string(hostname)},
                         {"ip", DEVICE},
                         {"user", std::string(user)},
                         {"password", std::string(password)}});
}

// The location stays as it was sent, so that a test can request the page with it; msg and msg_type
// hold the decoded query values. All three are empty when post() got no response.
struct Redirect {
  std::string location;
  std::string msg;
  std::string msg_type;
};

// Posts the dialog's form and reads the message back from the 303's Location.
Redirect post_form(const Tool& tool, std::uint16_t port, const std::string& body, Duration timeout = 5s) {
  const std::string headers = fmt::format(
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n", body.size());
  auto response = fetch(port, request("POST", "/remote_update", port, headers) + body, timeout);
  if (!response) {
    ADD_FAILURE() << response.error() << "\n" << tool.transcript();
    return {};
  }
  EXPECT_EQ(response->status, 303);
  EXPECT_EQ(response->body, "");
  Redirect redirect{response->header("Location").value_or(""), "", ""};
  auto url = resolve_request_target(redirect.location);
  EXPECT_TRUE(url && url->path == "/") << redirect.location;
  for (auto& [key, value] : parse_form_urlencoded(url ? url->query.value_or("") : ""))
    (key == "msg" ? redirect.msg : redirect.msg_type) = value;
  return redirect;
}

class RemoteUpdateTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped()) return;
    auto created = lab::Lab::create(
        {{TOOL_ADDRESS, 24, {{lab::pellory_device(DEVICE, "kitchen")}, {lab::pellory_device(BYSTANDER, "bystander")}}}});
    ASSERT_TRUE(created) << created.error();
    lab_ = std::move(*created);
    auto started = lab::AdminDevice::start(lab_->device_host_process(0, 0), DEVICE, table_.script());
    ASSERT_TRUE(started) << started.error();
    device_ = std::move(*started);
    tool_ = &start_tool(tool_options());
    auto port = tool_->wait_for_port();
    ASSERT_TRUE(port);
    port_ = *port;
  }

  virtual ToolOptions tool_options() { return {}; }

  // Gives the running device new answers without a restart, which lets one test go through many
  // cases with the same device and tool.
  void serve(std::map<std::string, AdminAnswer> answers) {
    table_.replace(std::move(answers));
  }

  Redirect post(const std::string& body, Duration timeout = 5s) { return post_form(*tool_, port_, body, timeout); }

  // The device's record grows over the whole test. The caller notes its size before posting and
  // passes it here, which cuts out the requests of earlier cases.
  std::vector<std::string> targets_since(std::size_t first) const {
    std::vector<std::string> targets;
    const auto seen = device_->requests();
    for (std::size_t i = first; i < seen.size(); ++i) targets.push_back(seen[i].target);
    return targets;
  }

  // Members are destroyed in reverse order, so the admin server goes before the table that scripts
  // it and the lab that it runs in. Keep the declarations in this order.
  std::unique_ptr<lab::Lab> lab_;
  lab::AdminTable table_;
  std::unique_ptr<lab::AdminDevice> device_;
  // Not owned: it points at the tool that start_tool() returned a reference to.
  Tool* tool_ = nullptr;
  std::uint16_t port_ = 0;
};

//---------------------------------------------------------------------------

TEST_F(RemoteUpdateTest, EachOutcomeReachesThePageAsItsMessage) {
  const std::string core_and_webui =
      R"({"packages":[{"name":"core","display_name":"Core"},{"name":"webui","display_name":"Web UI"}]})";
  const std::string nothing = R"({"packages":[]})";
  struct Case {
    std::string_view name;
    std::map<std::string, AdminAnswer> answers;
    std::string msg;
    std::string_view msg_type;
    std::vector<std::string> targets;  // what the device was asked, in order
  };
  const Case cases[] = {
      {"login fails", {{LOGIN, answer(401, "Unauthorized")}},
       "Failed to login with provided credentials: HTTP status client error (401 Unauthorized) "
       "for url (http://198.18.6.2/admin/login)",
       "danger", {LOGIN}},
      {"login refused",
       {{LOGIN, answer(302, "Found", "", {{"Location", "/admin/login?failed"}})},
        {"/admin/login?failed", answer(200, "OK")}},
       "Failed to login with provided credentials", "danger", {LOGIN, "/admin/login?failed"}},
      {"check fails", {{LOGIN, logged_in()}, {"/admin/", answer(200, "OK")}, {CHECK, answer(500, "Oops")}},
       "Failed to check for updates: HTTP status server error (500 Internal Server Error) "
       "for url (http://198.18.6.2/admin/settings/check_updates)",
       "danger", {LOGIN, "/admin/", CHECK}},
      {"nothing to update", {{LOGIN, logged_in()}, {"/admin/", answer(200, "OK")}, {CHECK, answer(200, "OK", nothing)}},
       "No updates available for Kitchen <1>", "info", {LOGIN, "/admin/", CHECK}},
      {"update fails",
       {{LOGIN, logged_in()}, {"/admin/", answer(200, "OK")}, {CHECK, answer(200, "OK", core_and_webui)},
        {UPDATE, answer(503, "Service Unavailable")}},
       "Failed to start update: HTTP status server error (503 Service Unavailable) "
       "for url (http://198.18.6.2/admin/settings/update)",
       "danger", {LOGIN, "/admin/", CHECK, UPDATE}},
      {"update started",
       {{LOGIN, logged_in()}, {"/admin/", answer(200, "OK")}, {CHECK, answer(200, "OK", core_and_webui)},
        {UPDATE, answer(200, "OK")}},
       "Triggered remote update for Kitchen <1>", "success", {LOGIN, "/admin/", CHECK, UPDATE}},
  };
  std::map<std::string_view, std::string> locations;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.answers);
    const std::size_t before = device_->requests().size();
    const Redirect redirect = post(form("Kitchen <1>", "admin", PASSWORD));
    EXPECT_EQ(redirect.msg, c.msg);
    EXPECT_EQ(redirect.msg_type, c.msg_type);
    EXPECT_EQ(targets_since(before), c.targets);
    const auto seen = device_->requests();
    ASSERT_GT(seen.size(), before);
    // Every run logs in afresh, with an empty cookie jar.
    EXPECT_EQ(seen[before].body, "user=admin&password=zebra%23Quartz+77");
    EXPECT_EQ(seen[before].header("Cookie"), std::nullopt);
    if (c.targets.size() == 4) {
      EXPECT_EQ(seen.back().body, "packages[]=core&packages[]=webui");
    }
    locations[c.name] = redirect.location;
  }

  // The last line that the program wrote before its last answer; the
  // others came before it.
  ASSERT_TRUE(tool_->wait_for_lines(R"([INFO] Triggering update for packages: ["core", "webui"])", 2, 5s));
  EXPECT_EQ(tool_->count_lines("[INFO] Triggering remote update for ", Match::Prefix), std::size(cases));
  EXPECT_EQ(tool_->count_lines("[INFO] Triggering remote update for 198.18.6.2", Match::Prefix), std::size(cases));
  EXPECT_EQ(tool_->count_lines("[INFO] Triggering update for packages: ", Match::Prefix), 2u);
  EXPECT_EQ(tool_->count_lines(R"([INFO] Triggering update for packages: ["core", "webui"])", Match::Prefix), 2u);

  // The page that the browser loads from two of the redirects.
  const std::pair<std::string_view, std::string> alerts[] = {
      {"update started",
       R"(<div class="alert alert-success" role="alert" dir="auto">Triggered remote update for Kitchen &lt;1&gt;</div>)"},
      {"login fails",
       R"(<div class="alert alert-danger" role="alert" dir="auto">Failed to login with provided credentials: HTTP status client error (401 Unauthorized) for url (http:&#x2f;&#x2f;198.18.6.2&#x2f;admin&#x2f;login)</div>)"},
  };
  for (const auto& [name, alert] : alerts) {
    SCOPED_TRACE(name);
    auto page = fetch(port_, request("GET", locations[name], port_));
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find(alert), std::string::npos);
  }

  const std::string everything = tool_->output() + tool_->error_output();
  EXPECT_EQ(everything.find("zebra"), std::string::npos) << tool_->transcript();
}

TEST_F(RemoteUpdateTest, EmptyCredentialsAreSentAsTheyAre) {
  // This login answers 200 without a redirect, which counts as logged in. The check follows at
  // once, and the device sees two requests instead of three.
  serve({{LOGIN, answer(200, "OK")}, {CHECK, answer(200, "OK", R"({"packages":[]})")}});
  const Redirect redirect = post(form("", "", ""));
  EXPECT_EQ(redirect.msg, "No updates available for ");
  EXPECT_EQ(redirect.msg_type, "info");
  const auto seen = device_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "user=&password=");
}

TEST_F(RemoteUpdateTest, AFormThatDoesNotDecodeReachesNoDevice) {
  const std::string rest = std::string("&hostname=a&user=u&password=") + PASSWORD;
  struct Case {
    std::string body;
    std::string_view msg;
  };
  const Case cases[] = {
      {"", "Invalid remote update request: field ip is missing"},
      {"hostname=a&user=u&password=x", "Invalid remote update request: field ip is missing"},
      {"ip=198.18.6.2&ip=198.18.6.2" + rest, "Invalid remote update request: field ip is given twice"},
      {"ip=198.18.6.2&user=v" + rest, "Invalid remote update request: field user is given twice"},
      {"ip=198.18.6.2&password=y" + rest, "Invalid remote update request: field password is given twice"},
      {"ip=198.18.6.256" + rest, "Invalid remote update request: ip is not an IPv4 address"},
      {"ip=198.18.6" + rest, "Invalid remote update request: ip is not an IPv4 address"},
  };
  // A login that went out by mistake would be answered and recorded, and the check after the loop
  // would find it.
  serve({{LOGIN, answer(200, "OK")}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Redirect redirect = post(c.body);
    EXPECT_EQ(redirect.msg, c.msg);
    EXPECT_EQ(redirect.msg_type, "danger");
  }
  EXPECT_TRUE(device_->requests().empty());
  auto heartbeat = fetch(port_, request("GET", "/heartbeat", port_));
  ASSERT_TRUE(heartbeat) << heartbeat.error();
  EXPECT_EQ(heartbeat->status, 200);
  // The tool's output arrives with a delay. Once the line of this later request is there, the
  // earlier ones are too, and a count of zero means something.
  ASSERT_TRUE(tool_->wait_for_line("[DEBUG] Request: GET /heartbeat", 5s));
  EXPECT_EQ(tool_->count_lines("[INFO] Triggering remote update for ", Match::Prefix), 0u);
  EXPECT_EQ((tool_->output() + tool_->error_output()).find("zebra"), std::string::npos);
}

TEST_F(RemoteUpdateTest, LibcurlIsLoadedByTheFirstRemoteUpdateOnly) {
  // The search also matches longer file names that begin with libcurl.so.4.
  auto mapped = [&] { return tool_->memory_map().find("/libcurl.so.4") != std::string::npos; };
  // Started, scanned, the page and a stylesheet served: no libcurl yet.
  ASSERT_TRUE(tool_->wait_for_line("[DEBUG] Found host kitchen at 198.18.6.2", 10s));
  // Ten of these lines take the tool well past its start, so repeated scanning is covered as well.
  ASSERT_TRUE(tool_->wait_for_lines("[INFO] Found hosts: ", 10, 10s, Match::Prefix));
  for (const char* target : {"/", "/css/bootstrap.min.css", "/heartbeat"}) {
    SCOPED_TRACE(target);
    auto response = fetch(port_, request("GET", target, port_));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
  }
  EXPECT_FALSE(mapped()) << tool_->memory_map();

  serve({{LOGIN, logged_in()}, {"/admin/", answer(200, "OK")},
         {CHECK, answer(200, "OK", R"({"packages":[{"name":"core","display_name":"Core"}]})")},
         {UPDATE, answer(200, "OK")}});
  const Redirect redirect = post(form("kitchen", "admin", PASSWORD));
  EXPECT_EQ(redirect.msg, "Triggered remote update for kitchen");
  EXPECT_EQ(redirect.msg_type, "success");
  // Also proves that mapped() can find the library; without this the negative check before the
  // update would pass even if the search never matched.
  EXPECT_TRUE(mapped()) << tool_->memory_map();
}

// Without a loadable libcurl a remote update fails with its reason, and
// everything else goes on; each update tries to load it again.
TEST_F(SystemTest, WithoutLibcurlARemoteUpdateFailsAndTheToolGoesOn) {
  ToolOptions options;
  options.emptied_file = LIBCURL_RUNTIME_PATH;
  Tool& tool = start_tool(options);
  auto port = tool.wait_for_port();
  ASSERT_TRUE(port);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const Redirect redirect = post_form(tool, *port, form("kitchen", "admin", PASSWORD));
    // The loader's reason follows, such as ".../libcurl.so.4: file too short".
    EXPECT_TRUE(redirect.msg.starts_with("Failed to start remote update: couldn't load the HTTP client library ("))
        << redirect.msg;
    EXPECT_NE(redirect.msg.find("libcurl.so.4: "), std::string::npos) << redirect.msg;
    EXPECT_EQ(redirect.msg_type, "danger");
  }
  EXPECT_TRUE(tool.wait_for_lines("[ERROR] Couldn't load the HTTP client library: ", 2, 5s, Match::Prefix));
  auto heartbeat = fetch(*port, request("GET", "/heartbeat", *port));
  ASSERT_TRUE(heartbeat) << heartbeat.error();
  EXPECT_EQ(heartbeat->status, 200);
  EXPECT_TRUE(tool.running());
  EXPECT_EQ((tool.output() + tool.error_output()).find("zebra"), std::string::npos);
}

// A libcurl that fails its initialisation once and then refuses an option
// the client needs: each update fails with what is missing, the
// initialisation is tried again, and the tool goes on.
TEST_F(SystemTest, ALibcurlThatCannotServeFailsTheUpdateOnly) {
  const std::string calls = ::testing::TempDir() + "stand_in_curl_calls";
  std::remove(calls.c_str());
  ToolOptions options;
  options.environment = {std::string("LD_LIBRARY_PATH=") + STAND_IN_CURL_DIR, "STAND_IN_CURL_CALLS=" + calls};
  Tool& tool = start_tool(options);
  auto port = tool.wait_for_port();
  ASSERT_TRUE(port);
  const std::string_view messages[] = {
      "Failed to start remote update: couldn't initialise the HTTP client library (Failed initialization)",
      "Failed to start remote update: the HTTP client library does not support CURLOPT_PROTOCOLS_STR "
      "(An unknown option was passed in to libcurl)",
  };
  for (const std::string_view message : messages) {
    SCOPED_TRACE(message);
    const Redirect redirect = post_form(tool, *port, form("kitchen", "admin", PASSWORD));
    EXPECT_EQ(redirect.msg, message);
    EXPECT_EQ(redirect.msg_type, "danger");
  }
  EXPECT_TRUE(tool.wait_for_line("[ERROR] Couldn't initialise the HTTP client library: Failed initialization", 5s));
  EXPECT_TRUE(tool.wait_for_line("[ERROR] The HTTP client library does not support CURLOPT_PROTOCOLS_STR: "
                                 "An unknown option was passed in to libcurl", 5s));
  auto heartbeat = fetch(*port, request("GET", "/heartbeat", *port));
  ASSERT_TRUE(heartbeat) << heartbeat.error();
  EXPECT_EQ(heartbeat->status, 200);
  EXPECT_TRUE(tool.running());
  // The handle goes first: it may use the header list until its cleanup.
  std::ifstream recorded{calls};
  std::string text{std::istreambuf_iterator<char>(recorded), {}};
  EXPECT_EQ(text, "curl_easy_cleanup\ncurl_slist_free_all\n");
}

// 30 s; CTest runs it in parallel with the others.
TEST_F(RemoteUpdateTest, ADeviceThatNeverAnswersTimesOutTheLogin) {
  AdminAnswer silent = answer(200, "OK");
  silent.mode = AdminAnswer::Mode::Silent;
  serve({{LOGIN, silent}});
  // post() blocks until the tool answers, so it runs on a thread of its own. Its 45 s must outlast
  // the tool's timeout, or the test would see its own client give up instead of the tool's
  // message. If an assertion returns early, the future's destructor waits for the thread, which
  // still uses this fixture.
  std::future<Redirect> posted =
      std::async(std::launch::async, [&] { return post(form("kitchen", "admin", PASSWORD), 45s); });
  // While the main thread waits for the device, the server reads on its own.
  EXPECT_TRUE(tool_->wait_for_line("[DEBUG] Request: POST /remote_update", 5s));
  // Sent only after the log shows the POST, so the update is already under way. An answer within 2
  // s means that a malformed request is refused without waiting for it.
  std::expected<Response, std::string> refused = fetch(port_, "GARBAGE\r\n\r\n", 2s);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 400);
  const Redirect redirect = posted.get();
  EXPECT_EQ(redirect.msg,
            "Failed to login with provided credentials: error sending request for url "
            "(http://198.18.6.2/admin/login): operation timed out");
  EXPECT_EQ(redirect.msg_type, "danger");
  // With the update over, an ordinary request gets its answer again.
  auto heartbeat = fetch(port_, request("GET", "/heartbeat", port_));
  ASSERT_TRUE(heartbeat) << heartbeat.error();
  EXPECT_EQ(heartbeat->status, 200);
  ASSERT_TRUE(tool_->wait_for_line("[DEBUG] Request: GET /heartbeat", 5s));
  EXPECT_EQ((tool_->output() + tool_->error_output()).find("zebra"), std::string::npos);
}

//--- A hostile device

// A TCP listener on every address of the tool's namespace: a connection
// that reaches it waits in its backlog, so after a run an accept that
// finds none shows that nothing connected.
class Listener {
 public:
  explicit Listener(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    const int on = 1;
    setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ok_ = bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
          listen(fd_.get(), 16) == 0;
  }
  bool ok() const { return ok_; }
  bool connected() const {
    UniqueFd accepted{accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)};
    return accepted.get() >= 0;
  }

 private:
  UniqueFd fd_;
  bool ok_ = false;
};

constexpr std::uint16_t LOCAL_SERVICE_PORT = 9999;

// Where a hostile device's login redirect points, as written and as the
// refusal names it: a name (first, so that a client that followed it would
// look it up before anything else held it up), local services, another host.
struct Elsewhere {
  std::string location;
  std::string target;
};
const Elsewhere ELSEWHERE[] = {
    {"http://evil.example:9999/", "http://evil.example:9999/"},
    {"http://127.0.0.1:9999/internal?x=1", "http://127.0.0.1:9999/internal?x=1"},
    {"http://0:9999/", "http://0.0.0.0:9999/"},
    {"http://2130706433:9999/", "http://127.0.0.1:9999/"},
    {"http://localhost:9999/", "http://localhost:9999/"},
    {"//127.0.0.1:9999/x", "http://127.0.0.1:9999/x"},
    {"http:\\\\127.0.0.1:9999\\x", "http://127.0.0.1:9999/x"},
    {"http://198.18.6.3/admin/login", "http://198.18.6.3/admin/login"},
};

std::string refusal(std::string_view target) {
  return fmt::format("error following redirect for url ({}): redirect leaves the device {}", target, DEVICE);
}

class HostileDeviceTest : public RemoteUpdateTest {
 protected:
  void SetUp() override {
    RemoteUpdateTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto started = lab::AdminDevice::start(lab_->device_host_process(0, 1), BYSTANDER, bystander_table_.script());
    ASSERT_TRUE(started) << started.error();
    bystander_ = std::move(*started);
    local_service_.emplace(LOCAL_SERVICE_PORT);
    ASSERT_TRUE(local_service_->ok());
  }

  // Posts the form once for each location the login redirects to, and
  // checks that only the device was asked, once each.
  void post_redirected_logins() {
    for (const Elsewhere& elsewhere : ELSEWHERE) {
      SCOPED_TRACE(elsewhere.location);
      serve({{LOGIN, answer(307, "Temporary Redirect", "", {{"Location", elsewhere.location}})}});
      const std::size_t before = device_->requests().size();
      const Redirect redirect = post(form("kitchen", "admin", PASSWORD));
      EXPECT_EQ(redirect.msg, "Failed to login with provided credentials: " + refusal(elsewhere.target));
      EXPECT_EQ(redirect.msg_type, "danger");
      EXPECT_EQ(targets_since(before), std::vector<std::string>{LOGIN});
    }
    expect_nothing_else_reached(std::size(ELSEWHERE));
  }

  // Neither a local service, nor the bystander, nor the tool's own page
  // (beyond the test's own posts) received anything.
  void expect_nothing_else_reached(std::size_t posts) {
    EXPECT_FALSE(local_service_->connected());
    EXPECT_EQ(bystander_->connections(), 0u);
    // The log is read from the program's output as it comes, maybe after the answers.
    tool_->wait_for_lines("[INFO] Triggering remote update for ", posts, std::chrono::seconds{5},
                          Match::Prefix);
    EXPECT_EQ(tool_->count_lines("[DEBUG] Request: POST ", Match::Prefix), posts) << tool_->transcript();
    EXPECT_EQ(tool_->count_lines("[INFO] Triggering remote update for ", Match::Prefix), posts);
  }

  lab::AdminTable bystander_table_;
  std::unique_ptr<lab::AdminDevice> bystander_;
  std::optional<Listener> local_service_;  // in the test's namespace, so made in SetUp
};

// Row 1: a redirect back to the tool's own page does not re-post the form
// there, whatever the package names would make of it.
TEST_F(HostileDeviceTest, ARedirectToTheToolsOwnPageIsNotFollowed) {
  const std::string tool_page = fmt::format("http://127.0.0.1:{}", port_);
  const std::string forged = "core&ip=198.18.6.3&hostname=victim&user=attacker&password=chosen";
  serve({{LOGIN, logged_in()},
         {"/admin/", answer(200, "OK")},
         {CHECK, answer(200, "OK", fmt::format(R"({{"packages":[{{"name":"{}","display_name":"x"}}]}})", forged))},
         {UPDATE, answer(307, "Temporary Redirect", "", {{"Location", tool_page + "/remote_update"}})}});
  Redirect redirect = post(form("kitchen", "admin", PASSWORD));
  EXPECT_EQ(redirect.msg, "Failed to start update: " + refusal(tool_page + "/remote_update"));
  EXPECT_EQ(redirect.msg_type, "danger");
  EXPECT_EQ(targets_since(0), (std::vector<std::string>{LOGIN, "/admin/", CHECK, UPDATE}));
  EXPECT_EQ(device_->requests().back().body, "packages[]=" + forged);

  serve({{LOGIN, answer(307, "Temporary Redirect", "", {{"Location", tool_page + "/scan"}})}});
  redirect = post(form("kitchen", "admin", PASSWORD));
  EXPECT_EQ(redirect.msg, "Failed to login with provided credentials: " + refusal(tool_page + "/scan"));
  EXPECT_EQ(targets_since(4), std::vector<std::string>{LOGIN});
  expect_nothing_else_reached(2);
}

// Row 2: the login body, password and all, goes to the device alone.
TEST_F(HostileDeviceTest, TheLoginGoesNowhereButTheDevice) { post_redirected_logins(); }

// Row 3: whatever a device makes of a failure text, the outcome reaches
// the page in a redirect far inside the server's 32 KiB head limit.
TEST_F(HostileDeviceTest, AHugeFailureTextStillReachesThePage) {
  const std::string long_path = "/admin/" + std::string(90 * 1024, 'p');
  const std::string long_key(200'000, 'k');
  const std::string digits(1'000'000, '9');
  const auto checked = [&](AdminAnswer check) {
    return std::map<std::string, AdminAnswer>{{LOGIN, answer(200, "OK")}, {CHECK, std::move(check)}};
  };
  struct Case {
    std::string_view name;
    std::map<std::string, AdminAnswer> answers;
    std::string begins;
  };
  const Case cases[] = {
      {"duplicate key", checked(answer(200, "OK", fmt::format(R"({{"{0}":1,"{0}":2}})", long_key))),
       R"(Failed to check for updates: error decoding response body: duplicate key "kkk)"},
      {"long number", checked(answer(200, "OK", R"({"packages":[],"n":)" + digits + "}")),
       "Failed to check for updates: error decoding response body: number overflow parsing '999"},
      {"refused redirect", {{LOGIN, answer(307, "Temporary Redirect", "", {{"Location", "http://198.18.6.3" + long_path}})}},
       "Failed to login with provided credentials: error following redirect for url (http://198.18.6.3/admin/ppp"},
      {"final redirect", {{LOGIN, answer(302, "Found", "", {{"Location", long_path}})}, {long_path, answer(500, "Oops")}},
       "Failed to login with provided credentials: HTTP status server error (500 Internal Server Error) "
       "for url (http://198.18.6.2/admin/ppp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.answers);
    const Redirect redirect = post(form("kitchen", "admin", PASSWORD));
    EXPECT_TRUE(redirect.msg.starts_with(c.begins)) << redirect.msg.substr(0, 200);
    EXPECT_NE(redirect.msg.find("\u2026"), std::string::npos);
    EXPECT_EQ(redirect.msg_type, "danger");
    EXPECT_LT(redirect.location.size(), 4096u);
    auto page = fetch(port_, request("GET", redirect.location, port_));
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find(R"(<div class="alert alert-danger" role="alert" dir="auto">)"), std::string::npos);
  }
  expect_nothing_else_reached(std::size(cases));
}

// Row 2 once more with a resolver in the lab that records every query the
// program's resolver library would send: none comes.
class NoLookupTest : public HostileDeviceTest {
 protected:
  void SetUp() override {
    const std::string dir = ::testing::TempDir();
    resolv_conf_ = dir + "pellory_resolv.conf";
    nsswitch_conf_ = dir + "pellory_nsswitch.conf";
    std::ofstream{resolv_conf_} << "nameserver " << TOOL_ADDRESS << "\noptions timeout:1 attempts:1\n";
    std::ofstream{nsswitch_conf_} << "hosts: dns\n";
    HostileDeviceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    resolver_ = UniqueFd{socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    inet_pton(AF_INET, TOOL_ADDRESS, &address.sin_addr);
    ASSERT_EQ(bind(resolver_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << os_error_text(errno);
  }

  ToolOptions tool_options() override {
    ToolOptions options;
    options.bound_files = bindings();
    return options;
  }

  std::vector<FileBinding> bindings() const {
    return {{resolv_conf_, "/etc/resolv.conf"}, {nsswitch_conf_, "/etc/nsswitch.conf"}};
  }

  // Queries received since the last call.
  std::size_t queries() const {
    std::size_t count = 0;
    char datagram[512];
    while (recv(resolver_.get(), datagram, sizeof datagram, 0) >= 0) ++count;
    return count;
  }

  std::string resolv_conf_;
  std::string nsswitch_conf_;
  UniqueFd resolver_;
};

TEST_F(NoLookupTest, NoNameIsLookedUp) {
  // The stand-in hears a look-up made with the same files in place
  // (getent finds nothing and fails, which is expected).
  const std::string control = fmt::format(
      "mount --bind {} /etc/resolv.conf && mount --bind {} /etc/nsswitch.conf && "
      "{{ getent hosts evil.example; true; }}",
      resolv_conf_, nsswitch_conf_);
  // unshare makes "/" private, which a chroot's "/" cannot be; where no
  // mount is shared, nothing propagates anyway.
  std::string propagation = any_shared_mount() ? "private" : "unchanged";
  auto looked_up =
      lab::run_program({"unshare", "--mount", "--propagation", propagation, "sh", "-c", control});
  ASSERT_TRUE(looked_up) << looked_up.error();
  ASSERT_GT(queries(), 0u);

  post_redirected_logins();
  EXPECT_EQ(queries(), 0u);
}

}  // namespace
}  // namespace pellory
