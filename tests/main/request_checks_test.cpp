/*
 * Feeds hand-built requests, with no server or socket behind them, to the checks on the Host,
 * Origin and Sec-Fetch-Site headers. Each test walks a table that pairs a header list with the
 * expected verdict, and request() turns each row into an HttpRequest. The Origin and
 * Sec-Fetch-Site tests append a valid Host to their rows, so a missing Host cannot be what causes
 * a refusal.
 */
#include "main/request_checks.hpp"

#include <gtest/gtest.h>

namespace pellory {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Takes the headers by value and moves that copy, so the const table rows passed in stay intact.
HttpRequest request(std::string method, Headers headers) {
  HttpRequest r;
  r.method = std::move(method);
  // Assigned as a string: g++ 12 warns falsely (-Wrestrict, GCC bug 105329)
  // when the literal is assigned straight away.
  r.target = std::string("/");
  r.headers = std::move(headers);
  return r;
}

TEST(RequestChecks, HostMustNameThisServer) {
  struct Case {
    Headers headers;
    bool allowed;
  };
  // Letter case is ignored in header and host names, but the port must match whole:
  // localhost:80000 starts with localhost:8000 and localhost:18000 ends in 8000, yet both are
  // refused. A repeated Host fails even if both values are allowed.
  const Case cases[] = {
      {{{"Host", "localhost:8000"}}, true},
      {{{"host", "LocalHost:8000"}}, true},
      {{{"Host", "127.0.0.1:8000"}}, true},
      {{}, false},
      {{{"Host", ""}}, false},
      {{{"Host", "localhost"}}, false},
      {{{"Host", "localhost:8001"}}, false},
      {{{"Host", "localhost:80000"}}, false},
      {{{"Host", "localhost:18000"}}, false},
      {{{"Host", "8000"}}, false},
      {{{"Host", "evil.example:8000"}}, false},
      {{{"Host", "localhost.evil.example:8000"}}, false},
      {{{"Host", "127.0.0.2:8000"}}, false},
      {{{"Host", "[::1]:8000"}}, false},
      {{{"Host", "localhost:8000"}, {"Host", "localhost:8000"}}, false},
  };
  for (const auto& c : cases) {
    // front() on an empty list is undefined, so the row without headers needs its own label.
    SCOPED_TRACE(c.headers.empty() ? "no Host" : c.headers.front().second);
    EXPECT_EQ(comes_from_own_page(request("GET", c.headers), 8000), c.allowed);
  }
}

TEST(RequestChecks, PostOriginMustBeThisServer) {
  struct Case {
    std::string method;
    Headers origin;
    bool allowed;
  };
  // A POST without Origin passes; one that is present must match in scheme, host and port, and
  // appear once. The last row shows that a foreign Origin does not block a GET.
  const Case cases[] = {
      {"POST", {}, true},
      {"POST", {{"Origin", "http://localhost:8000"}}, true},
      {"POST", {{"origin", "http://127.0.0.1:8000"}}, true},
      {"POST", {{"Origin", "null"}}, false},
      {"POST", {{"Origin", "http://evil.example"}}, false},
      {"POST", {{"Origin", "https://localhost:8000"}}, false},
      {"POST", {{"Origin", "http://localhost:8001"}}, false},
      {"POST", {{"Origin", "http://8000"}}, false},
      {"POST", {{"Origin", "localhost:8000"}}, false},
      {"POST", {{"Origin", "http://localhost:8000"}, {"Origin", "http://localhost:8000"}}, false},
      {"GET", {{"Origin", "http://evil.example"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + (c.origin.empty() ? "no Origin" : c.origin.front().second));
    Headers headers = c.origin;
    headers.emplace_back("Host", "localhost:8000");
    EXPECT_EQ(comes_from_own_page(request(c.method, headers), 8000), c.allowed);
  }
}

// Only the tool's own page and the user's own navigation bring a message;
// a page of another site, another localhost port among them, does not.
TEST(RequestChecks, MessageOnlyWhenTheToolsPageOrTheUserLedThere) {
  struct Case {
    Headers headers;
    bool shown;
  };
  // Unlike the header's name, its value is case-sensitive. In the last row, reading only the final
  // value would wrongly give "none".
  const Case cases[] = {
      {{}, true},  // a browser without Fetch Metadata
      {{{"Sec-Fetch-Site", "same-origin"}}, true},
      {{{"sec-fetch-site", "none"}}, true},
      {{{"Sec-Fetch-Site", "same-site"}}, false},
      {{{"Sec-Fetch-Site", "cross-site"}}, false},
      {{{"Sec-Fetch-Site", ""}}, false},
      {{{"Sec-Fetch-Site", "Same-Origin"}}, false},
      {{{"Sec-Fetch-Site", "same-origin, cross-site"}}, false},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Site", "none"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "no Sec-Fetch-Site" : c.headers.front().second);
    Headers headers = c.headers;
    headers.emplace_back("Host", "localhost:8000");
    EXPECT_EQ(may_show_message(request("GET", headers)), c.shown);
  }
}

}  // namespace
}  // namespace pellory
