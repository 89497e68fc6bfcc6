// Remote updates as the browser sees them: the program posts to a simulated
// device's admin server in the lab, and its 303 carries the outcome to the
// page.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <map>

#include <fmt/format.h>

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
constexpr const char* LOGIN = "/admin/login";
constexpr const char* CHECK = "/admin/settings/check_updates";
constexpr const char* UPDATE = "/admin/settings/update";
// Distinctive, and changed by form encoding, so that neither form can hide.
constexpr const char* PASSWORD = "zebra#Quartz 77";

AdminAnswer answer(int status, std::string reason, std::string body = "",
                   std::vector<lab::AdminHeader> headers = {}) {
  return {.status = status, .reason = std::move(reason), .headers = std::move(headers), .body = std::move(body)};
}

AdminAnswer logged_in() { return answer(302, "Found", "", {{"Location", "/admin/"}, {"Set-Cookie", "sid=42; Path=/"}}); }

std::string form(std::string_view hostname, std::string_view user, std::string_view password) {
  return serialize_form({{"hostname", std::string(hostname)},
                         {"ip", DEVICE},
                         {"user", std::string(user)},
                         {"password", std::string(password)}});
}

struct Redirect {
  std::string location;
  std::string msg;
  std::string msg_type;
};

class RemoteUpdateTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped()) return;
    auto created = lab::Lab::create({{"198.18.6.1", 24, {{lab::pellory_device(DEVICE, "kitchen")}}}});
    ASSERT_TRUE(created) << created.error();
    lab_ = std::move(*created);
    auto started = lab::AdminDevice::start(lab_->device_host_process(0, 0), DEVICE, table_.script());
    ASSERT_TRUE(started) << started.error();
    device_ = std::move(*started);
    tool_ = &start_tool();
    auto port = tool_->wait_for_port();
    ASSERT_TRUE(port);
    port_ = *port;
  }

  void serve(std::map<std::string, AdminAnswer> answers) {
    table_.replace(std::move(answers));
  }

  // Posts the dialog's form and reads the message back from the 303's Location.
  Redirect post(const std::string& body, Duration timeout = 5s) {
    const std::string headers = fmt::format(
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n", body.size());
    auto response = fetch(port_, request("POST", "/remote_update", port_, headers) + body, timeout);
    if (!response) {
      ADD_FAILURE() << response.error() << "\n" << tool_->transcript();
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

  std::vector<std::string> targets_since(std::size_t first) const {
    std::vector<std::string> targets;
    const auto seen = device_->requests();
    for (std::size_t i = first; i < seen.size(); ++i) targets.push_back(seen[i].target);
    return targets;
  }

  std::unique_ptr<lab::Lab> lab_;
  lab::AdminTable table_;
  std::unique_ptr<lab::AdminDevice> device_;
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
       R"(<div class="alert alert-success" role="alert">Triggered remote update for Kitchen &lt;1&gt;</div>)"},
      {"login fails",
       R"(<div class="alert alert-danger" role="alert">Failed to login with provided credentials: HTTP status client error (401 Unauthorized) for url (http:&#x2f;&#x2f;198.18.6.2&#x2f;admin&#x2f;login)</div>)"},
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
  ASSERT_TRUE(tool_->wait_for_line("[DEBUG] Request: GET /heartbeat", 5s));
  EXPECT_EQ(tool_->count_lines("[INFO] Triggering remote update for ", Match::Prefix), 0u);
  EXPECT_EQ((tool_->output() + tool_->error_output()).find("zebra"), std::string::npos);
}

TEST_F(RemoteUpdateTest, LibcurlIsLoadedByTheFirstRemoteUpdateOnly) {
  auto mapped = [&] { return tool_->memory_map().find("/libcurl.so.4") != std::string::npos; };
  // Started, scanned, the page and a stylesheet served: no libcurl yet.
  ASSERT_TRUE(tool_->wait_for_line("[DEBUG] Found host kitchen at 198.18.6.2", 10s));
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
  const std::string body = form("kitchen", "admin", PASSWORD);
  const std::string headers = fmt::format(
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n", body.size());
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto response = fetch(*port, request("POST", "/remote_update", *port, headers) + body);
    ASSERT_TRUE(response) << response.error() << "\n" << tool.transcript();
    EXPECT_EQ(response->status, 303);
    auto url = resolve_request_target(response->header("Location").value_or(""));
    ASSERT_TRUE(url);
    std::map<std::string, std::string> query;
    for (auto& [key, value] : parse_form_urlencoded(url->query.value_or(""))) query[key] = value;
    // The loader's reason follows, such as ".../libcurl.so.4: file too short".
    EXPECT_TRUE(query["msg"].starts_with("Failed to start remote update: couldn't load the HTTP client library ("))
        << query["msg"];
    EXPECT_NE(query["msg"].find("libcurl.so.4: "), std::string::npos) << query["msg"];
    EXPECT_EQ(query["msg-type"], "danger");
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
  const std::string body = form("kitchen", "admin", PASSWORD);
  const std::string headers = fmt::format(
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n", body.size());
  const std::string_view messages[] = {
      "Failed to start remote update: couldn't initialise the HTTP client library (Failed initialization)",
      "Failed to start remote update: the HTTP client library does not support CURLOPT_PROTOCOLS_STR "
      "(An unknown option was passed in to libcurl)",
  };
  for (const std::string_view message : messages) {
    SCOPED_TRACE(message);
    auto response = fetch(*port, request("POST", "/remote_update", *port, headers) + body);
    ASSERT_TRUE(response) << response.error() << "\n" << tool.transcript();
    EXPECT_EQ(response->status, 303);
    auto url = resolve_request_target(response->header("Location").value_or(""));
    ASSERT_TRUE(url);
    std::map<std::string, std::string> query;
    for (auto& [key, value] : parse_form_urlencoded(url->query.value_or(""))) query[key] = value;
    EXPECT_EQ(query["msg"], message);
    EXPECT_EQ(query["msg-type"], "danger");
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
  std::future<Redirect> posted =
      std::async(std::launch::async, [&] { return post(form("kitchen", "admin", PASSWORD), 45s); });
  // While the main thread waits for the device, the server reads on its own.
  EXPECT_TRUE(tool_->wait_for_line("[DEBUG] Request: POST /remote_update", 5s));
  std::expected<Response, std::string> refused = fetch(port_, "GARBAGE\r\n\r\n", 2s);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 400);
  const Redirect redirect = posted.get();
  EXPECT_EQ(redirect.msg,
            "Failed to login with provided credentials: error sending request for url "
            "(http://198.18.6.2/admin/login): operation timed out");
  EXPECT_EQ(redirect.msg_type, "danger");
  auto heartbeat = fetch(port_, request("GET", "/heartbeat", port_));
  ASSERT_TRUE(heartbeat) << heartbeat.error();
  EXPECT_EQ(heartbeat->status, 200);
  ASSERT_TRUE(tool_->wait_for_line("[DEBUG] Request: GET /heartbeat", 5s));
  EXPECT_EQ((tool_->output() + tool_->error_output()).find("zebra"), std::string::npos);
}

}  // namespace
}  // namespace pellory
