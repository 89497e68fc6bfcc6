// The index page and the served files as a browser gets them. The scan in
// the test's namespace sees only loopback, so the page is in its scanning
// or its finished form without devices; the tests accept either.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "http_client.hpp"
#include "served_files.hpp"

namespace pellory {
namespace {

class PageTest : public ServingTest {};

//---------------------------------------------------------------------------

TEST_F(PageTest, AnswersTheIndexPageAsHtml) {
  struct Case {
    std::string_view target;
    std::optional<std::string> alert;  // the message alert, none for no message
  };
  const Case cases[] = {
      {"/", std::nullopt},
      // Without a slash the target becomes part of the host name; the path is "/".
      {"heartbeat", std::nullopt},
      {"/?msg=hello&msg-type=success",
       R"(<div class="alert alert-success" role="alert" dir="auto">hello</div>)"},
      {"/?msg=%C3%A9+%26msg-type%3Dsuccess&msg-type=info",
       R"(<div class="alert alert-info" role="alert" dir="auto">)"
       "\xC3\xA9"
       R"( &amp;msg-type=success</div>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::expected<Response, std::string> response = fetch(port, request("GET", c.target, port));
    ASSERT_TRUE(response) << response.error() << "\n" << tool->transcript();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header_count("Content-Type"), 1);
    EXPECT_EQ(response->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(response->header("X-Frame-Options"), "DENY");
    EXPECT_EQ(response->header("Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_EQ(response->header("Content-Length"), std::to_string(response->body.size()));
    EXPECT_TRUE(response->body.starts_with("<!DOCTYPE html>"));
    EXPECT_NE(response->body.find("</html>"), std::string::npos);
    if (c.alert) {
      EXPECT_NE(response->body.find(*c.alert), std::string::npos);
    } else {
      EXPECT_EQ(response->body.find("alert alert-info"), std::string::npos);
    }
  }
}

// The tool's own redirect, a reload and a typed URL show the message;
// another site's navigation, another localhost port among them, is sent to
// "/", so that the page's reloads cannot bring the message back either.
TEST_F(PageTest, AnotherSitesMessageIsDropped) {
  struct Case {
    std::string_view target;
    std::string_view fetch_site;  // the Sec-Fetch-Site line a browser sends, if any
    int status;
  };
  const Case cases[] = {
      {"/?msg=hello", "Sec-Fetch-Site: same-origin\r\n", 200},
      {"/?msg=hello", "Sec-Fetch-Site: none\r\n", 200},
      {"/?msg=hello", "", 200},
      {"/?msg=hello", "Sec-Fetch-Site: same-site\r\n", 303},
      {"/?msg-type=danger&msg=", "Sec-Fetch-Site: cross-site\r\n", 303},
      // Without a message nothing is dropped.
      {"/?msg-type=danger", "Sec-Fetch-Site: cross-site\r\n", 200},
      {"/", "Sec-Fetch-Site: cross-site\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.target, c.fetch_site));
    std::expected<Response, std::string> response =
        fetch(port, request("GET", c.target, port, c.fetch_site));
    ASSERT_TRUE(response) << response.error() << "\n" << tool->transcript();
    EXPECT_EQ(response->status, c.status);
    if (c.status == 303) {
      EXPECT_EQ(response->header("Location"), "/");
      EXPECT_EQ(response->body, "");
    } else {
      // The page shows the message where the target has one.
      EXPECT_EQ(response->body.find("hello") != std::string::npos, c.target.ends_with("hello"));
    }
  }
}

TEST_F(PageTest, ServesEachFileAsItsBytesWithoutContentType) {
  struct Case {
    std::string_view target;
    std::string_view path;
  };
  std::vector<Case> cases;
  for (const ServedFile& file : SERVED_FILES) cases.push_back({file.key, file.path});
  // The query and the dot segments are gone before the lookup.
  cases.push_back({"/css/admin.css?v=2", PELLORY_ASSETS_DIR "/css/admin.css"});
  cases.push_back({"/css/../js/bootstrap.min.js", PELLORY_BOOTSTRAP_DIST "/js/bootstrap.min.js"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string on_disk = file_bytes(c.path);
    std::expected<Response, std::string> response = fetch(port, request("GET", c.target, port));
    ASSERT_TRUE(response) << response.error() << "\n" << tool->transcript();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("Content-Length"), std::to_string(on_disk.size()));
    EXPECT_EQ(response->header_count("Content-Type"), 0);
    EXPECT_TRUE(response->body == on_disk) << "not the bytes of " << c.path;
  }
}

TEST_F(PageTest, AnswersOtherPathsNotFound) {
  struct Case {
    std::string_view method;
    std::string_view target;
  };
  const Case cases[] = {
      {"GET", "/CSS/admin.css"},
      {"GET", "/css/admin.css/"},
      {"GET", "/css/"},
      {"GET", "/favicon.ico"},
      {"GET", "/css/bootstrap.min.css.map"},
      {"GET", "/css/bootstrap-theme.min.css.map"},
      {"POST", "/css/admin.css"},
      {"HEAD", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string{c.method} + " " + std::string{c.target});
    std::string_view body_headers = c.method == "POST" ? "Content-Length: 0\r\n" : "";
    std::expected<Response, std::string> response =
        fetch(port, request(c.method, c.target, port, body_headers));
    ASSERT_TRUE(response) << response.error() << "\n" << tool->transcript();
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->header("Content-Length"), "0");
    EXPECT_EQ(response->body, "");
  }
}

}  // namespace
}  // namespace pellory
