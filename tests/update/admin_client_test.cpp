// The device admin client against a simulated device's admin server in the
// network lab: what goes on the wire and how each answer is judged.

#include "update/admin_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "harness.hpp"
#include "lab/admin_device.hpp"
#include "lab/lab.hpp"

namespace pellory {
namespace {

using namespace std::chrono_literals;
using lab::AdminAnswer;
using lab::AdminRequest;

constexpr const char* DEVICE = "198.18.5.2";
constexpr Ipv4Address DEVICE_IP{{198, 18, 5, 2}};
constexpr const char* LOGIN_URL = "http://198.18.5.2/admin/login";
constexpr const char* CHECK_URL = "http://198.18.5.2/admin/settings/check_updates";
constexpr const char* UPDATE_URL = "http://198.18.5.2/admin/settings/update";
constexpr const char* CORE_ONLY = R"({"packages":[{"name":"core","display_name":"Core"}]})";

AdminAnswer answer(int status, std::string reason, std::vector<lab::AdminHeader> headers = {},
                   std::string body = "") {
  return {.status = status, .reason = std::move(reason), .headers = std::move(headers), .body = std::move(body)};
}

AdminAnswer ok(std::string body = "") { return answer(200, "OK", {}, std::move(body)); }

AdminAnswer redirect(int status, std::string location, std::vector<lab::AdminHeader> more = {}) {
  more.insert(more.begin(), {"Location", std::move(location)});
  return answer(status, "Redirect", std::move(more));
}

AdminAnswer with_mode(AdminAnswer answer, AdminAnswer::Mode mode) {
  answer.mode = mode;
  return answer;
}

// "ok", "refused" (a failure without description) or the description.
template <typename T>
std::string outcome(const std::expected<T, AdminFailure>& result) {
  if (result) return "ok";
  return result.error().description.value_or("refused");
}

// Header names in lower case with their values, sorted, for comparing the
// whole set a request carried.
std::vector<std::string> header_lines(const AdminRequest& request) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    std::ranges::transform(lower, lower.begin(), ascii_lower);
    lines.push_back(lower + ": " + value);
  }
  std::ranges::sort(lines);
  return lines;
}

class AdminClientTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (IsSkipped()) return;
    auto created = lab::Lab::create({{"198.18.5.1", 24, {{lab::pellory_device(DEVICE, "dev")}}}});
    ASSERT_TRUE(created) << created.error();
    lab_ = std::move(*created);
  }

  // Starts the device's admin server; each target is answered from the
  // current table, anything else with 404.
  void start_device() {
    auto started = lab::AdminDevice::start(lab_->device_host_process(0, 0), DEVICE, table_.script());
    ASSERT_TRUE(started) << started.error();
    device_ = std::move(*started);
  }

  void serve(std::map<std::string, AdminAnswer> answers) {
    if (!device_) start_device();
    table_.replace(std::move(answers));
  }

  static DeviceAdminClient client() {
    auto opened = DeviceAdminClient::open(DEVICE_IP);
    if (!opened) std::abort();  // only when libcurl cannot set up a handle at all
    return std::move(*opened);
  }

  std::vector<AdminRequest> requests() const { return device_->requests(); }

  std::unique_ptr<lab::Lab> lab_;
  lab::AdminTable table_;
  std::unique_ptr<lab::AdminDevice> device_;  // stops before the lab goes
};

//--- The wire

TEST_F(AdminClientTest, LoginSendsTheFormWithTheClientsHeadersOnly) {
  serve({{"/admin/login", ok()}});
  // Devices are on the local network: a proxy from the environment is not used.
  setenv("http_proxy", "http://198.18.5.99:3128", 1);
  const auto result = client().login("a b&c", "p\xC3\xA4ss w=&%+");
  unsetenv("http_proxy");
  EXPECT_EQ(outcome(result), "ok");

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/admin/login");
  const std::string body = "user=a+b%26c&password=p%C3%A4ss+w%3D%26%25%2B";
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(header_lines(seen[0]),
            (std::vector<std::string>{"accept: */*", fmt::format("content-length: {}", body.size()),
                                      "content-type: application/x-www-form-urlencoded",
                                      "host: 198.18.5.2", "user-agent: pellory-connect"}));
}

TEST_F(AdminClientTest, ALargeBodyGoesWithoutExpect) {
  serve({{"/admin/login", ok()}});
  const std::string password(2 * 1024 * 1024, 'p');
  EXPECT_EQ(outcome(client().login("admin", password)), "ok");
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  EXPECT_EQ(seen[0].body, "user=admin&password=" + password);
}

TEST_F(AdminClientTest, TheSessionCookieReachesTheCheckAndTheUpdate) {
  serve({{"/admin/login", redirect(302, "/admin/", {{"Set-Cookie", "session=s3cr3t; Path=/; HttpOnly"}})},
         {"/admin/", ok("<html>welcome</html>")},
         {"/admin/settings/check_updates", ok(CORE_ONLY)},
         {"/admin/settings/update", ok()}});
  auto first = client();
  EXPECT_EQ(outcome(first.login("admin", "pw")), "ok");
  EXPECT_EQ(outcome(first.check_updates()), "ok");
  EXPECT_EQ(outcome(first.start_update({"core"})), "ok");
  // A new client starts with an empty jar.
  EXPECT_EQ(outcome(client().login("admin", "pw")), "ok");

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(seen[1].target, "/admin/");
  for (std::size_t i : {1u, 2u, 3u}) EXPECT_EQ(seen[i].header("Cookie"), "session=s3cr3t") << i;
  EXPECT_EQ(seen[4].header("Cookie"), std::nullopt);

  // The check is a plain GET: no body, no Content-Type, no Referer.
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].target, "/admin/settings/check_updates");
  EXPECT_EQ(header_lines(seen[2]),
            (std::vector<std::string>{"accept: */*", "cookie: session=s3cr3t", "host: 198.18.5.2",
                                      "user-agent: pellory-connect"}));
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[3].header("Referer"), std::nullopt);
  EXPECT_EQ(seen[3].body, "packages[]=core");
}

TEST_F(AdminClientTest, UpdateBodyNamesThePackagesAsListed) {
  serve({{"/admin/settings/update", ok()}});
  const std::vector<std::vector<std::string>> lists = {
      {"core", "webui"}, {"core", "web ui"}, {"core", "core"}, {"a&b", "c=d%"}};
  for (const auto& names : lists) EXPECT_EQ(outcome(client().start_update(names)), "ok");
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].body, "packages[]=core&packages[]=webui");
  EXPECT_EQ(seen[1].body, "packages[]=core&packages[]=web ui");
  EXPECT_EQ(seen[2].body, "packages[]=core&packages[]=core");
  EXPECT_EQ(seen[3].body, "packages[]=a&b&packages[]=c=d%");
}

//--- Redirects

TEST_F(AdminClientTest, RedirectsKeepOrDropTheMethodAsTheStatusSays) {
  struct Case {
    int status;
    std::string_view method;  // of the followed request
  };
  const Case cases[] = {{301, "GET"}, {302, "GET"}, {303, "GET"}, {307, "POST"}, {308, "POST"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    serve({{"/admin/login", redirect(c.status, "next?step=2")}, {"/admin/next?step=2", ok()}});
    const std::size_t before = requests().size();
    EXPECT_EQ(outcome(client().login("admin", "pw")), "ok");
    const auto seen = requests();
    ASSERT_EQ(seen.size(), before + 2);
    const AdminRequest& followed = seen[before + 1];
    EXPECT_EQ(followed.method, c.method);
    EXPECT_EQ(followed.header("Referer"), LOGIN_URL);
    if (c.method == "GET") {
      EXPECT_EQ(followed.body, "");
      EXPECT_EQ(followed.header("Content-Type"), std::nullopt);
      EXPECT_EQ(followed.header("Content-Length"), std::nullopt);
    } else {
      EXPECT_EQ(followed.body, "user=admin&password=pw");
      EXPECT_EQ(followed.header("Content-Type"), "application/x-www-form-urlencoded");
    }
  }
}

TEST_F(AdminClientTest, CredentialsInALocationAreNeverSent) {
  serve({{"/admin/login", redirect(302, "http://user:secret@198.18.5.2/next#part")}, {"/next", ok()},
         {"/admin/settings/check_updates", redirect(307, "//198.18.5.2/next")}});
  auto admin = client();
  EXPECT_EQ(outcome(admin.login("admin", "pw")), "ok");
  // /next answers with an empty body, which is not JSON.
  EXPECT_TRUE(outcome(admin.check_updates()).starts_with("error decoding response body: "));
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].target, "/next");
  EXPECT_EQ(seen[1].header("Authorization"), std::nullopt);
  // The Referer is the redirected request's URL; the next one starts without.
  EXPECT_EQ(seen[3].header("Referer"), CHECK_URL);
  EXPECT_EQ(seen[2].header("Referer"), std::nullopt);
}

TEST_F(AdminClientTest, FollowsTenRedirectsAndFailsOnTheEleventh) {
  std::map<std::string, AdminAnswer> chain = {{"/admin/login", redirect(302, "/r1")}};
  for (int hop = 1; hop <= 10; ++hop)
    chain[fmt::format("/r{}", hop)] = redirect(302, fmt::format("/r{}", hop + 1));
  chain["/r10"] = ok();
  serve(chain);
  EXPECT_EQ(outcome(client().login("admin", "pw")), "ok");
  auto seen = requests();
  ASSERT_EQ(seen.size(), 11u);
  EXPECT_EQ(seen[10].target, "/r10");
  EXPECT_EQ(seen[10].header("Referer"), "http://198.18.5.2/r9");

  chain["/r10"] = redirect(302, "/r11");
  chain["/r11"] = ok();
  serve(chain);
  EXPECT_EQ(outcome(client().login("admin", "pw")),
            "error following redirect for url (http://198.18.5.2/r10): too many redirects");
  EXPECT_EQ(requests().size(), 22u);
}

// A redirect may lead to the device only; any other target, however it is
// spelt, is not requested and fails the operation with the target named.
TEST_F(AdminClientTest, RedirectsLeadToTheDeviceOnly) {
  const auto refused = [](std::string_view target) {
    return fmt::format("error following redirect for url ({}): redirect leaves the device {}", target, DEVICE);
  };
  struct Case {
    std::string location;
    std::string outcome;
    std::size_t requests;  // that reached the device
  };
  const Case cases[] = {
      {"http://127.0.0.1:9999/internal?x=1", refused("http://127.0.0.1:9999/internal?x=1"), 1},
      {"http://0:9999/", refused("http://0.0.0.0:9999/"), 1},
      {"http://2130706433:9999/", refused("http://127.0.0.1:9999/"), 1},
      {"http://localhost:9999/", refused("http://localhost:9999/"), 1},
      {"//127.0.0.1:9999/x", refused("http://127.0.0.1:9999/x"), 1},
      {"http:\\\\127.0.0.1:9999\\x", refused("http://127.0.0.1:9999/x"), 1},
      {"http://198.18.5.3/admin/", refused("http://198.18.5.3/admin/"), 1},
      {"http://evil.example:9999/", refused("http://evil.example:9999/"), 1},
      {"http://198.18.5.2:8080/next", refused("http://198.18.5.2:8080/next"), 1},
      // The device's own address in other spellings, and its port 80 spelt out.
      {"http://198.18.5.2:80/next", "ok", 2},
      {"http://3323069698/next", "ok", 2},
      {"HTTP://0306.18.5.2./next", "ok", 2},
  };
  std::size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    serve({{"/admin/login", redirect(307, c.location)}, {"/next", ok()}});
    EXPECT_EQ(outcome(client().login("admin", "pw")), c.outcome);
    const auto seen = requests();
    EXPECT_EQ(seen.size() - before, c.requests);
    before = seen.size();
  }
}

// Whatever a device sends, a description stays short enough to travel in a
// redirect to the page; what was cut is marked.
TEST_F(AdminClientTest, DescriptionsCutWhatTheDeviceSent) {
  const std::string long_path = "/" + std::string(90 * 1024, 'p');
  const std::string long_key(200'000, 'k');
  const std::string digits(1'000'000, '9');
  struct Case {
    std::string_view name;
    std::map<std::string, AdminAnswer> answers;
    std::string begins;
  };
  const Case cases[] = {
      {"refused target", {{"/admin/settings/check_updates", redirect(302, "http://198.18.5.3" + long_path)}},
       "error following redirect for url (http://198.18.5.3/ppp"},
      {"final URL", {{"/admin/settings/check_updates", redirect(302, long_path)}, {long_path, answer(500, "Oops")}},
       "HTTP status server error (500 Internal Server Error) for url (http://198.18.5.2/ppp"},
      {"duplicate key",
       {{"/admin/settings/check_updates", ok(fmt::format(R"({{"{0}":1,"{0}":2}})", long_key))}},
       R"(error decoding response body: duplicate key "kkk)"},
      {"long number", {{"/admin/settings/check_updates", ok(R"({"packages":[],"n":)" + digits + "}")}},
       "error decoding response body: number overflow parsing '999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.answers);
    const std::string got = outcome(client().check_updates());
    EXPECT_TRUE(got.starts_with(c.begins)) << got.substr(0, 100) << got.substr(got.size() - 100);
    EXPECT_NE(got.find(DEVICE_TEXT_MARK), std::string::npos) << got.substr(0, 200);
    EXPECT_LE(got.size(), 4 * DEVICE_TEXT_LIMIT) << got.substr(0, 200);
  }
}

//--- How answers are judged

TEST_F(AdminClientTest, LoginOutcomes) {
  struct Case {
    std::string_view name;
    std::map<std::string, AdminAnswer> answers;
    std::string outcome;
    std::size_t requests;
  };
  const auto login_to = [](AdminAnswer first, std::string target, AdminAnswer then) {
    return std::map<std::string, AdminAnswer>{{"/admin/login", std::move(first)}, {std::move(target), std::move(then)}};
  };
  const Case cases[] = {
      {"200", {{"/admin/login", ok()}}, "ok", 1},
      {"marker alone", login_to(redirect(302, "/admin/login?failed"), "/admin/login?failed", ok()), "refused", 2},
      {"marker 0", login_to(redirect(303, "/done?failed=0"), "/done?failed=0", ok()), "refused", 2},
      {"marker empty", login_to(redirect(302, "/done?x=2&failed="), "/done?x=2&failed=", ok()), "refused", 2},
      {"marker encoded", login_to(redirect(302, "/done?fail%65d"), "/done?fail%65d", ok()), "refused", 2},
      {"other case", login_to(redirect(302, "/done?Failed=1"), "/done?Failed=1", ok()), "ok", 2},
      {"longer key", login_to(redirect(302, "/done?failedx=1"), "/done?failedx=1", ok()), "ok", 2},
      {"as value", login_to(redirect(302, "/done?why=failed"), "/done?why=failed", ok()), "ok", 2},
      {"marker in fragment", login_to(redirect(302, "/done#failed"), "/done", ok()), "ok", 2},
      {"401", {{"/admin/login", answer(401, "Unauthorized")}},
       fmt::format("HTTP status client error (401 Unauthorized) for url ({})", LOGIN_URL), 1},
      {"final URL in status", login_to(redirect(302, "/denied"), "/denied", answer(403, "Forbidden")),
       "HTTP status client error (403 Forbidden) for url (http://198.18.5.2/denied)", 2},
      {"500", {{"/admin/login", answer(500, "Oops")}},
       fmt::format("HTTP status server error (500 Internal Server Error) for url ({})", LOGIN_URL), 1},
      {"unknown status", {{"/admin/login", answer(599, "Whatever")}},
       fmt::format("HTTP status server error (599 <unknown status code>) for url ({})", LOGIN_URL), 1},
      {"endless redirects", {{"/admin/login", redirect(307, "/admin/login")}},
       fmt::format("error following redirect for url ({}): too many redirects", LOGIN_URL), 11},
      {"302 without Location", {{"/admin/login", answer(302, "Found")}}, "ok", 1},
      {"unreadable Location", {{"/admin/login", redirect(302, "http://[::1/?failed")}}, "ok", 1},
      {"300 is not followed", {{"/admin/login", redirect(300, "/x?failed")}}, "ok", 1},
      {"other scheme", {{"/admin/login", redirect(302, "https://198.18.5.2/admin/?failed")}},
       "builder error for url (https://198.18.5.2/admin/?failed): URL scheme is not allowed", 1},
  };
  std::size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.answers);
    EXPECT_EQ(outcome(client().login("admin", "pw")), c.outcome);
    const std::size_t now = requests().size();
    EXPECT_EQ(now - before, c.requests);
    before = now;
  }
}

TEST_F(AdminClientTest, UpdateCheckOutcomes) {
  const std::string sixteen_mib = std::string(R"({"packages":[]})") + std::string(16 * 1024 * 1024 - 15, ' ');
  struct Case {
    std::string_view name;
    AdminAnswer answer;
    std::string outcome;  // a description ending in "..." is compared up to there
  };
  const Case cases[] = {
      {"valid", ok(CORE_ONLY), "ok"},
      {"empty list", ok(R"({"packages":[]})"), "ok"},
      {"exactly 16 MiB", ok(sixteen_mib), "ok"},
      {"over 16 MiB", ok(sixteen_mib + " "),
       "error decoding response body: response body is larger than 16 MiB"},
      {"extra keys", ok(R"({"v":2,"packages":[{"name":"core","display_name":"Core","size":1}]})"), "ok"},
      {"no display_name", ok(R"({"packages":[{"name":"core"}]})"),
       R"(error decoding response body: missing key "display_name" at line 1, column 28)"},
      {"duplicate key", ok(R"({"packages":[],"packages":[]})"),
       R"(error decoding response body: duplicate key "packages" at line 1, column 25)"},
      {"null", ok(R"({"packages":null})"),
       "error decoding response body: invalid type: null, expected an array at line 1, column 16"},
      {"trailing text", ok(R"({"packages":[]} x)"),
       "error decoding response body: parse error at line 1, column 17: syntax error while parsing value - ..."},
      {"500", answer(500, "Internal Server Error"),
       fmt::format("HTTP status server error (500 Internal Server Error) for url ({})", CHECK_URL)},
      // The status decides at once; the body is not waited for.
      {"404 without its body", with_mode(answer(404, "Not Found", {}, "never sent"), AdminAnswer::Mode::HeadersOnly),
       "HTTP status client error (404 Not Found) for url (http://198.18.5.2/admin/settings/check_updates)"},
      {"broken off", with_mode(ok(CORE_ONLY), AdminAnswer::Mode::BrokenBody),
       fmt::format("request or response body error for url ({}): ...", CHECK_URL)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve({{"/admin/settings/check_updates", c.answer}});
    const std::string got = outcome(client().check_updates());
    if (c.outcome.ends_with("..."))
      EXPECT_TRUE(got.starts_with(c.outcome.substr(0, c.outcome.size() - 3))) << got;
    else
      EXPECT_EQ(got, c.outcome);
  }
  serve({{"/admin/settings/check_updates", ok(CORE_ONLY)}});
  const auto decoded = client().check_updates();
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->packages.size(), 1u);
  EXPECT_EQ(decoded->packages[0].name, "core");
}

TEST_F(AdminClientTest, UpdateStartFailsOnAnErrorStatus) {
  serve({{"/admin/settings/update", answer(503, "Service Unavailable")}});
  EXPECT_EQ(outcome(client().start_update({"core"})),
            fmt::format("HTTP status server error (503 Service Unavailable) for url ({})", UPDATE_URL));
}

TEST_F(AdminClientTest, LoginAndUpdateStartDoNotWaitForTheBody) {
  // Headers announcing a body that never comes: waiting for it would time out.
  serve({{"/admin/login", with_mode(ok("never sent"), AdminAnswer::Mode::HeadersOnly)},
         {"/admin/settings/update", with_mode(ok("never sent"), AdminAnswer::Mode::HeadersOnly)}});
  auto admin = client();
  EXPECT_EQ(outcome(admin.login("admin", "pw")), "ok");
  EXPECT_EQ(outcome(admin.start_update({"core"})), "ok");
}

TEST_F(AdminClientTest, NoServerIsASendingError) {
  EXPECT_EQ(outcome(client().login("admin", "pw")),
            fmt::format("error sending request for url ({}): Connection refused (os error 111)", LOGIN_URL));
}

//--- Time-outs (30 s each; CTest runs them in parallel with the rest)

TEST_F(AdminClientTest, ASilentDeviceTimesOutAfterThirtySeconds) {
  serve({{"/admin/login", with_mode(ok(), AdminAnswer::Mode::Silent)}});
  const auto start = Clock::now();
  EXPECT_EQ(outcome(client().login("admin", "pw")),
            fmt::format("error sending request for url ({}): operation timed out", LOGIN_URL));
  EXPECT_GE(Clock::now() - start, 30s);
}

TEST_F(AdminClientTest, AnAddressWhereNobodyAnswersTimesOutWhileConnecting) {
  // Frames to this address go to a link-layer address that nobody has, so
  // the connection attempt hears nothing back.
  auto added = lab::run_ip({"neigh", "add", "198.18.5.77", "lladdr", "02:00:00:00:00:77", "dev", "lab0",
                            "nud", "permanent"});
  ASSERT_TRUE(added) << added.error();
  auto opened = DeviceAdminClient::open(Ipv4Address{{198, 18, 5, 77}});
  ASSERT_TRUE(opened);
  const auto start = Clock::now();
  EXPECT_EQ(outcome(opened->login("admin", "pw")),
            "error sending request for url (http://198.18.5.77/admin/login): operation timed out");
  EXPECT_GE(Clock::now() - start, 30s);
}

TEST_F(AdminClientTest, TheUpdateCheckBodyHasThirtySecondsOfItsOwn) {
  serve({{"/admin/settings/check_updates", with_mode(ok(CORE_ONLY), AdminAnswer::Mode::HeadersOnly)}});
  const auto start = Clock::now();
  EXPECT_EQ(outcome(client().check_updates()), "error decoding response body: operation timed out");
  EXPECT_GE(Clock::now() - start, 30s);
}

}  // namespace
}  // namespace pellory
