/*
 * Passes URL-encoded form bodies to read_remote_update_form and checks the four decoded fields or
 * the exact error message. Bodies come from join, which takes pairs already encoded, from
 * body_with_ip, which encodes an address into an otherwise valid form, or from literals. Between
 * them the tests fix how names and values are decoded, which of several problems is reported, and
 * which spellings of an IPv4 address count.
 */
#include "update/remote_update_form.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "web/form_urlencoded.hpp"

namespace pellory {
namespace {

std::string join(const std::vector<std::string>& pairs) {
  std::string body;
  // The separator goes before each pair but the first, so "a=1" and "b=2" give "a=1&b=2". Nothing
  // is encoded here; the pairs must already be in form syntax.
  for (const auto& pair : pairs) body += (body.empty() ? "" : "&") + pair;
  return body;
}

// The error, or a note that the body decoded, so that a wrong success fails
// the comparison instead of reading an absent error.
std::string error_of(std::string_view body) {
  const auto form = read_remote_update_form(body);
  return form.has_value() ? "(decoded)" : form.error();
}

std::string body_with_ip(std::string_view ip) {
  return serialize_form({{"ip", std::string(ip)}, {"hostname", "h"}, {"user", "u"}, {"password", "p"}});
}

TEST(ReadRemoteUpdateForm, TakesPairsInAnyOrderAndIgnoresOthers) {
  // Must be listed in ascending order: next_permutation returns false after the last order, so
  // starting from a later one would skip those before it.
  std::array<std::string, 5> pairs = {"extra=1", "hostname=a", "ip=10.0.0.5", "password=s3cr%26t+x",
                                      "user=admin"};
  // Every order of the five pairs: 120 bodies.
  do {
    const std::string body = join({pairs.begin(), pairs.end()});
    SCOPED_TRACE(body);
    const auto form = read_remote_update_form(body);
    ASSERT_TRUE(form.has_value()) << form.error();
    EXPECT_EQ(form->ip, (Ipv4Address{{10, 0, 0, 5}}));
    EXPECT_EQ(form->hostname, "a");
    EXPECT_EQ(form->user, "admin");
    EXPECT_EQ(form->password, "s3cr&t x");
  } while (std::next_permutation(pairs.begin(), pairs.end()));
}

TEST(ReadRemoteUpdateForm, DecodesValues) {
  struct Case {
    std::string body;
    std::string hostname;
    std::string user;
    std::string password;
  };
  // A name without "=" counts as present with an empty value. Pairs are split before decoding, so
  // %26 yields a literal "&" in a value. Ill-formed UTF-8 becomes U+FFFD: one for a lone %FF or
  // %C3, but three for %ED%A0%80, as A0 cannot follow ED. Names are decoded too, then compared
  // with case, so "IP" and "Hostname" are ignored.
  const Case cases[] = {
      {"ip=1.2.3.4&hostname=&user=&password=", "", "", ""},
      {"ip=1.2.3.4&hostname&user&password", "", "", ""},
      {"ip=1.2.3.4&hostname=my+box%21&user=a%2Bb&password=%3D%26%25", "my box!", "a+b", "=&%"},
      {"ip=1.2.3.4&hostname=%FFx&user=%C3&password=%ED%A0%80", "\uFFFDx", "\uFFFD",
       "\uFFFD\uFFFD\uFFFD"},
      {"i%70=1.2.3.4&host%6Eame=caf%C3%A9&us%65r=u&p%61ssword=p", "caf\xC3\xA9", "u", "p"},
      {"IP=9.9.9.9&ip=1.2.3.4&hostname=h&Hostname=x&user=u&password=p&password2=q", "h", "u", "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto form = read_remote_update_form(c.body);
    ASSERT_TRUE(form.has_value()) << form.error();
    EXPECT_EQ(form->ip, (Ipv4Address{{1, 2, 3, 4}}));
    EXPECT_EQ(form->hostname, c.hostname);
    EXPECT_EQ(form->user, c.user);
    EXPECT_EQ(form->password, c.password);
  }
}

TEST(ReadRemoteUpdateForm, RefusesAFieldMissingOrGivenTwice) {
  const std::array<std::string, 4> fields = {"ip", "hostname", "user", "password"};
  const std::array<std::string, 4> pairs = {"ip=1.2.3.4", "hostname=h", "user=u", "password=p"};
  // One index serves both arrays, so fields and pairs must stay in the same order.
  for (std::size_t field = 0; field < fields.size(); ++field) {
    SCOPED_TRACE(fields[field]);
    std::vector<std::string> without(pairs.begin(), pairs.end());
    without.erase(without.begin() + static_cast<std::ptrdiff_t>(field));
    EXPECT_EQ(error_of(join(without)), "field " + fields[field] + " is missing");

    std::vector<std::string> twice(pairs.begin(), pairs.end());
    // The copy has the same value as the first, which shows that agreeing repeats are refused as
    // well.
    twice.push_back(pairs[field]);
    EXPECT_EQ(error_of(join(twice)), "field " + fields[field] + " is given twice");
  }
}

// The first field with a problem, in the order ip, hostname, user, password,
// is reported; the address is checked only when all four occur once.
TEST(ReadRemoteUpdateForm, ReportsTheFirstProblem) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The order of the fields decides, not that of the body: in the second row password and user are
  // repeated early on, yet the absent ip is reported. Expected messages name a field but quote
  // none of the submitted values.
  const Case cases[] = {
      {"", "field ip is missing"},
      {"password=p&password=p&user=u&user=u&hostname=h", "field ip is missing"},
      {"ip=x&ip=x&hostname=h", "field ip is given twice"},
      {"ip=x&hostname=h&hostname=h&user=u", "field hostname is given twice"},
      {"ip=x&hostname=h&password=p", "field user is missing"},
      {"ip=x&hostname=h&user=u", "field password is missing"},
      {"ip=x&hostname=h&user=u&password=secret", "ip is not an IPv4 address"},
      {"password=secret&ip=1.2.3.4&hostname=h&password=secret&user=u", "field password is given twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(error_of(c.body), c.error);
  }
}

TEST(ReadRemoteUpdateForm, AcceptsDottedDecimalWithLeadingZeros) {
  struct Case {
    std::string ip;
    Ipv4Address expected;
  };
  // Leading zeros do not switch to octal, so 010 is 10 and not 8. Their number is not limited
  // either: 0255 is 255, and eleven digits ending in 1 are 1.
  const Case cases[] = {
      {"010.000.000.005", {{10, 0, 0, 5}}},
      {"0.0.0.0", {{0, 0, 0, 0}}},
      {"255.255.255.255", {{255, 255, 255, 255}}},
      {"198.18.0.1", {{198, 18, 0, 1}}},
      {"00000000001.2.3.0255", {{1, 2, 3, 255}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    const auto form = read_remote_update_form(body_with_ip(c.ip));
    ASSERT_TRUE(form.has_value()) << form.error();
    EXPECT_EQ(form->ip, c.expected);
  }
}

TEST(ReadRemoteUpdateForm, RefusesOtherAddressForms) {
  // An empty ip is present, so it fails as an address and not as a missing field. The twenty nines
  // exceed 64 bits and must be refused, not wrapped into range.
  const std::string cases[] = {
      "",          "1.2.3",     "1.2.3.4.5", "256.0.0.1", "1.2.3.256",  " 1.2.3.4",
      "1.2.3.4 ",  "1..2.3",    "0x1.2.3.4", "1.2.3.-4",  "+1.2.3.4",   "1.2.3.4.",
      ".1.2.3.4",  "1.2.3.4/8", "1,2,3,4",   "::1",       "localhost",  "1.2.3.4\n",
      "1.2.3.99999999999999999999",
      "\xEF\xBC\x91.2.3.4",  // full-width digit one
  };
  for (const auto& ip : cases) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(error_of(body_with_ip(ip)), "ip is not an IPv4 address");
  }
}

}  // namespace
}  // namespace pellory
