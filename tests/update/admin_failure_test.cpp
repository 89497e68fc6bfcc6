#include "update/admin_failure.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace pellory {
namespace {

TEST(AdminFailure, ComposesKindUrlAndCause) {
  // An empty argument takes its punctuation with it: without a URL the " for url (...)" part goes,
  // and without a cause the final colon goes too.
  EXPECT_EQ(admin_failure(SENDING_ERROR, "http://192.168.1.20/admin/settings/check_updates", TIMED_OUT)
                .description,
            "error sending request for url (http://192.168.1.20/admin/settings/check_updates): "
            "operation timed out");
  EXPECT_EQ(admin_failure(DECODING_ERROR, "", "missing key \"name\" at line 1, column 30").description,
            "error decoding response body: missing key \"name\" at line 1, column 30");
  EXPECT_EQ(admin_failure(REDIRECT_ERROR, "http://a/", "").description,
            "error following redirect for url (http://a/)");
}

TEST(AdminFailure, DeviceTextsAreCutWithAMark) {
  const std::string limit(DEVICE_TEXT_LIMIT, 'a');
  EXPECT_EQ(device_text(limit), limit);
  EXPECT_EQ(device_text(limit + "b"), limit + std::string(DEVICE_TEXT_MARK));
  // A character that would straddle the limit goes whole.
  const std::string straddling = std::string(DEVICE_TEXT_LIMIT - 1, 'a') + "\xC3\xA9";
  EXPECT_EQ(device_text(straddling), std::string(DEVICE_TEXT_LIMIT - 1, 'a') + std::string(DEVICE_TEXT_MARK));
  const auto long_failure = admin_failure(SENDING_ERROR, "http://a/" + limit, std::string(5000, 'c'));
  EXPECT_EQ(long_failure.description,
            fmt::format("error sending request for url (http://a/{}{}): {}{}", limit.substr(9), DEVICE_TEXT_MARK,
                        std::string(2 * DEVICE_TEXT_LIMIT, 'c'), DEVICE_TEXT_MARK));
}

TEST(AdminFailure, StatusFailuresNameTheSideAndTheReason) {
  // The hundreds digit picks the side, so 401 blames the client and 599 the server, even though
  // 599 has no reason phrase.
  EXPECT_EQ(status_failure(401, "http://192.168.1.20/admin/login").description,
            "HTTP status client error (401 Unauthorized) for url (http://192.168.1.20/admin/login)");
  EXPECT_EQ(status_failure(599, "http://a/").description,
            "HTTP status server error (599 <unknown status code>) for url (http://a/)");
}

TEST(AdminFailure, StatusTextHasTheStandardReasonPhrase) {
  struct Case {
    int status;
    std::string_view text;
  };
  const Case cases[] = {
      {200, "200 OK"},
      {302, "302 Found"},
      {400, "400 Bad Request"},
      {404, "404 Not Found"},
      {429, "429 Too Many Requests"},
      {451, "451 Unavailable For Legal Reasons"},
      {499, "499 <unknown status code>"},  // used by one server, registered nowhere
      {460, "460 <unknown status code>"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      {599, "599 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const Case& c : cases) {
    // All rows share one assertion, so the trace tells which status failed.
    SCOPED_TRACE(c.status);
    EXPECT_EQ(status_text(c.status), c.text);
  }
}

}  // namespace
}  // namespace pellory
