// The request loop as a browser (or a hostile page) sees it: routes, the
// standard headers of every answer, the Host and Origin checks.

#include <time.h>

#include <cmath>
#include <ctime>
#include <fmt/format.h>

#include "harness.hpp"
#include "http_client.hpp"

namespace pellory {
namespace {

using namespace std::chrono_literals;

class RoutesTest : public ServingTest {};

// An IMF-fixdate near the present, whose weekday fits its date.
::testing::AssertionResult is_current_imf_fixdate(const std::string& text) {
  // The same format parses the text and prints it again, so the two can be compared character by
  // character.
  constexpr const char* FORMAT = "%a, %d %b %Y %H:%M:%S GMT";
  // Zeroed because strptime sets only the fields that the format names.
  std::tm parts{};
  const char* end = strptime(text.c_str(), FORMAT, &parts);
  // strptime stops where the format ends, so text after "GMT" has to be ruled out here.
  if (end == nullptr || *end != '\0')
    return ::testing::AssertionFailure() << "not a date: " << text;
  // strptime is lenient and timegm ignores the weekday. Converting to a time and back yields the
  // weekday that belongs to the date and two-digit numbers: a day written as "1" comes back as
  // "01" and the comparison fails.
  std::time_t when = timegm(&parts);
  std::tm normal{};
  gmtime_r(&when, &normal);
  char formatted[64];
  std::strftime(formatted, sizeof formatted, FORMAT, &normal);
  if (text != formatted)
    return ::testing::AssertionFailure() << text << " is not in IMF-fixdate form " << formatted;
  // A minute either way leaves room for a slow run while still catching a wrong time zone.
  if (std::abs(std::difftime(std::time(nullptr), when)) > 60) {
    return ::testing::AssertionFailure() << text << " is not the current time";
  }
  return ::testing::AssertionSuccess();
}

void expect_standard_headers(const Response& response) {
  EXPECT_EQ(response.header_count("Date"), 1);
  EXPECT_TRUE(is_current_imf_fixdate(response.header("Date").value_or("")));
  EXPECT_EQ(response.header("Server"), "pellory-connect");
  EXPECT_EQ(response.header("Cross-Origin-Resource-Policy"), "same-origin");
  EXPECT_EQ(response.header_count("Content-Length"), 1);
  EXPECT_EQ(response.header("Content-Length"), std::to_string(response.body.size()));
}

// With an empty body, the standard checks require a Content-Length of 0, so the header may not be
// left out.
void expect_empty_answer(const Response& response, int status) {
  EXPECT_EQ(response.status, status);
  EXPECT_EQ(response.body, "");
  expect_standard_headers(response);
}

//---------------------------------------------------------------------------

TEST_F(RoutesTest, AnswersByMethodAndResolvedPath) {
  struct Case {
    std::string_view method;
    std::string_view target;
    int status;
  };
  // Queries are dropped, dot segments resolved and a backslash taken as a slash before the path is
  // compared. The comparison itself is exact in case and trailing slash, for the method too. A
  // known path with another method is a 404 like an unknown path.
  const Case cases[] = {
      {"GET", "/heartbeat", 200},      {"GET", "/heartbeat?x=1", 200},
      {"GET", "/a/../heartbeat", 200}, {"GET", "\\heartbeat", 200},
      {"HEAD", "/heartbeat", 404},     {"POST", "/heartbeat", 404},
      {"PUT", "/scan", 404},           {"GET", "/Heartbeat", 404},
      {"GET", "/heartbeat/", 404},     {"GET", "/remote_update", 404},
      {"GET", "/scan", 404},           {"get", "/heartbeat", 404},
      {"POST", "/scan?x=1", 303},      {"POST", "/a/../scan", 303},
      {"POST", "/scan/", 404},         {"POST", "/Scan", 404},
      {"POST", "/", 404},
  };
  for (const Case& c : cases) {
    std::string request_line = fmt::format("{} {}", c.method, c.target);
    SCOPED_TRACE(request_line);
    // The methods that may carry a body announce an empty one.
    std::string_view body_headers =
        c.method == "POST" || c.method == "PUT" ? "Content-Length: 0\r\n" : "";
    std::expected<Response, std::string> response =
        fetch(port, request(c.method, c.target, port, body_headers));
    ASSERT_TRUE(response) << response.error() << "\n" << tool->transcript();
    expect_empty_answer(*response, c.status);
    // The log writes a backslash as an escape of its own.
    std::string logged = request_line;
    // For "GET \heartbeat" the log line has two backslashes. Only the first is doubled, which is
    // enough as long as no target has more than one.
    if (size_t at = logged.find('\\'); at != std::string::npos) logged.insert(at, 1, '\\');
    // The log shows the target as it was sent, so "/a/../heartbeat" is expected unresolved.
    EXPECT_TRUE(tool->wait_for_line("[DEBUG] Request: " + logged, 2s));
  }
}

TEST_F(RoutesTest, TargetThatIsNoUrlIsABadRequestAndServingGoesOn) {
  std::expected<Response, std::string> bad = fetch(port, request("GET", ":abc", port));
  ASSERT_TRUE(bad) << bad.error();
  expect_empty_answer(*bad, 400);
  // The request is logged even though its target can't be resolved.
  EXPECT_TRUE(tool->wait_for_line("[DEBUG] Request: GET :abc", 2s));

  std::expected<Response, std::string> next = fetch(port, request("GET", "/heartbeat", port));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->status, 200);
}

// A page of another site must not reach the tool through the browser, nor
// through a DNS name that points at 127.0.0.1.
TEST_F(RoutesTest, RefusesForeignHostsAndOrigins) {
  struct Case {
    std::string name;
    std::string head;  // request line and headers, without the blank line
    int status;
  };
  auto get = [&](int n, std::string_view headers) {
    return fmt::format("GET /heartbeat?case={} HTTP/1.1\r\n{}", n, headers);
  };
  auto post = [&](int n, std::string_view origin) {
    return fmt::format(
        "POST /anything?case={} HTTP/1.1\r\nHost: localhost:{}\r\nOrigin: {}\r\nContent-Length: "
        "0\r\n",
        n, port, origin);
  };
  const Case cases[] = {
      {"Host localhost:PORT", get(1, fmt::format("Host: localhost:{}\r\n", port)), 200},
      {"Host LocalHost:PORT", get(2, fmt::format("Host: LocalHost:{}\r\n", port)), 200},
      {"Host 127.0.0.1:PORT", get(3, fmt::format("Host: 127.0.0.1:{}\r\n", port)), 200},
      {"Host without port", get(4, "Host: localhost\r\n"), 403},
      {"Host with another port", get(5, fmt::format("Host: localhost:{}\r\n", port + 1)), 403},
      {"Host of another name", get(6, fmt::format("Host: evil.example:{}\r\n", port)), 403},
      {"Host of another address", get(7, fmt::format("Host: 127.0.0.2:{}\r\n", port)), 403},
      {"Host IPv6 loopback", get(8, fmt::format("Host: [::1]:{}\r\n", port)), 403},
      {"no Host, HTTP/1.1", get(10, ""), 403},
      {"no Host, HTTP/1.0", "GET /heartbeat?case=11 HTTP/1.0\r\n", 403},
      {"POST, Origin localhost", post(12, fmt::format("http://localhost:{}", port)), 404},
      {"POST, Origin 127.0.0.1", post(13, fmt::format("http://127.0.0.1:{}", port)), 404},
      {"POST, Origin null", post(14, "null"), 403},
      {"POST, Origin of another site", post(15, "http://evil.example"), 403},
      {"POST, Origin https", post(16, fmt::format("https://localhost:{}", port)), 403},
      {"POST, Origin with another port", post(17, fmt::format("http://localhost:{}", port + 1)),
       403},
      {"GET, Origin of another site",
       get(18, fmt::format("Host: localhost:{}\r\nOrigin: http://evil.example\r\n", port)), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<Response, std::string> response = fetch(port, c.head + "\r\n");
    ASSERT_TRUE(response) << response.error() << "\n" << tool->transcript();
    expect_empty_answer(*response, c.status);
    std::string request_line = c.head.substr(0, c.head.find(" HTTP/"));
    EXPECT_TRUE(tool->wait_for_line("[DEBUG] Request: " + request_line, 2s));
  }
}

}  // namespace
}  // namespace pellory
