#include "web/url.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace pellory {
namespace {

constexpr std::string_view idna_error = "unsupported internationalized domain name";

// The error, or "parsed" when there was none, so that a table reports every
// wrong case.
std::string error_of(const std::expected<Url, std::string>& url) {
  return url ? "parsed" : url.error();
}

// A JSON string literal: controls and non-ASCII come out as \u escapes, so
// traces stay readable and the skip list can be copied as it is. Bytes that
// are not UTF-8 show as \ufffd.
std::string escaped(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', true,
                                                nlohmann::json::error_handler_t::replace);
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::ranges::equal(text.substr(0, prefix.size()), prefix, {},
                            [](char c) { return static_cast<char>(std::tolower(c)); });
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(text[i + 1]) &&
        std::isxdigit(text[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The host as written: after "//", before the path, query or fragment,
// after the userinfo. A port stays attached, which does not matter here.
std::string_view written_host(std::string_view input) {
  input.remove_prefix(input.find("//") + 2);
  input = input.substr(0, input.find_first_of("/?#\\"));
  return input.substr(input.rfind('@') + 1);
}

bool has_idna_label(std::string_view host) {
  if (std::ranges::any_of(host, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return true;
  }
  for (std::size_t start = 0;;) {
    if (starts_with_ascii_nocase(host.substr(start), "xn--")) return true;
    const auto dot = host.find('.', start);
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

bool needs_idna(const nlohmann::json& test) {
  const std::string input = test.at("input");
  if (has_idna_label(percent_decoded(written_host(input)))) return true;
  return test.contains("hostname") && has_idna_label(test.at("hostname").get<std::string>());
}

std::vector<nlohmann::json> wpt_http_cases() {
  std::ifstream file(WPT_URL_TEST_DATA);
  std::vector<nlohmann::json> cases;
  for (auto& test : nlohmann::json::parse(file)) {
    if (!test.is_object()) continue;  // strings are comments
    const std::string input = test.at("input");
    if (starts_with_ascii_nocase(input, "http://") || starts_with_ascii_nocase(input, "https://")) {
      cases.push_back(std::move(test));
    }
  }
  return cases;
}

void expect_parts(const Url& url, const nlohmann::json& test) {
  const auto with_prefix = [](std::string_view prefix, const std::optional<std::string>& part) {
    return part && !part->empty() ? std::string(prefix) + *part : std::string();
  };
  const auto field = [&test](const char* name) { return test.at(name).get<std::string>(); };
  EXPECT_EQ(url.host, field("hostname"));
  EXPECT_EQ(url.port ? std::to_string(*url.port) : "", field("port"));
  EXPECT_EQ(url.path, field("pathname"));
  EXPECT_EQ(with_prefix("?", url.query), field("search"));
  EXPECT_EQ(with_prefix("#", url.fragment), field("hash"));
  EXPECT_EQ(url.username, field("username"));
  EXPECT_EQ(url.password, field("password"));
}

// Every http and https case of the Web Platform Tests, except those whose host
// needs IDNA: the parser must reject those with its own error instead.
TEST(UrlWpt, HttpAndHttpsCasesMatch) {
  const auto cases = wpt_http_cases();
  std::vector<std::string> skipped;
  std::size_t expected_failures = 0;
  for (const auto& test : cases) {
    const std::string input = test.at("input");
    SCOPED_TRACE(escaped(input));
    const auto url = parse_special_url(input);
    if (needs_idna(test)) {
      skipped.push_back(escaped(input));
      EXPECT_EQ(error_of(url), idna_error);
    } else if (test.value("failure", false)) {
      ++expected_failures;
      EXPECT_FALSE(url) << "parsed, host " << url->host << ", path " << url->path;
    } else if (!url) {
      ADD_FAILURE() << "failed: " << url.error();
    } else {
      expect_parts(*url, test);
    }
  }
  std::cout << "Skipped " << skipped.size() << " cases that need IDNA:\n";
  for (const auto& input : skipped) std::cout << "  " << input << '\n';

  // A change of the data or of the skip rule shows here.
  EXPECT_EQ(cases.size(), 354u);
  EXPECT_EQ(skipped.size(), 31u);
  EXPECT_EQ(cases.size() - skipped.size(), 323u);
  EXPECT_EQ(expected_failures, 173u);
}

struct TargetCase {
  std::string_view target;
  std::string_view path;
  std::optional<std::string_view> query = std::nullopt;
  std::optional<std::string_view> fragment = std::nullopt;
  std::string_view host = "dummy";
  std::optional<std::uint16_t> port = std::nullopt;
  std::string_view username = "";
};

TEST(UrlRequestTarget, ResolvesAgainstTheBase) {
  const TargetCase cases[] = {
      {.target = "/heartbeat", .path = "/heartbeat"},
      {.target = "/heartbeat/", .path = "/heartbeat/"},
      {.target = "/heartbeat?x=1", .path = "/heartbeat", .query = "x=1"},
      {.target = "/heart\tbeat\r\n", .path = "/heartbeat"},
      {.target = "?x", .path = "/", .query = "x"},
      {.target = "/?", .path = "/", .query = ""},
      {.target = "/#frag", .path = "/", .fragment = "frag"},
      {.target = "/x?a#b?c", .path = "/x", .query = "a", .fragment = "b?c"},
      // dot segments, also percent-encoded, and backslashes as slashes
      {.target = "/a/../heartbeat", .path = "/heartbeat"},
      {.target = "/a/..", .path = "/"},
      {.target = "/%2e%2E/x", .path = "/x"},
      {.target = "\\heartbeat", .path = "/heartbeat"},
      {.target = "//x", .path = "//x"},
      // percent-encoding: new escapes for bytes, existing ones kept
      {.target = "/a b", .path = "/a%20b"},
      {.target = "/a^b?^", .path = "/a%5Eb", .query = "^"},
      {.target = "/%zz", .path = "/%zz"},
      {.target = "/\xc3\xa9", .path = "/%C3%A9"},
      {.target = "/\xff", .path = "/%FF"},
      // a target without a leading slash continues the authority
      {.target = "heartbeat", .path = "/", .host = "dummyheartbeat"},
      {.target = "@evil/x", .path = "/x", .host = "evil", .username = "dummy"},
      {.target = ":8080/x", .path = "/x", .port = 8080},
      {.target = ":80/x", .path = "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(escaped(c.target));
    const auto url = resolve_request_target(c.target);
    if (!url) {
      ADD_FAILURE() << "failed: " << url.error();
      continue;
    }
    EXPECT_EQ(url->scheme, "http");
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->username, c.username);
    EXPECT_EQ(url->password, "");
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
  }
}

TEST(UrlHost, SerializesAddressesAndDomains) {
  struct Case {
    std::string_view written;
    std::string_view host;
  };
  const Case cases[] = {
      {"EXAMPLE.com.", "example.com."},
      {"0x7F.1", "127.0.0.1"},
      {"[1:0:0:2:0:0:3:4]", "[1::2:0:0:3:4]"},  // the first of equal runs
      {"[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},    // the longest run
      {"[1:0:2:3:4:5:6:7]", "[1:0:2:3:4:5:6:7]"},  // a single zero stays
      {"[::ffff:192.0.2.1]", "[::ffff:c000:201]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    const auto url = parse_special_url("https://" + std::string(c.written) + "/");
    EXPECT_EQ(url ? url->host : error_of(url), c.host);
  }
}

TEST(UrlErrors, NameTheFailure) {
  struct Case {
    std::string_view input;
    std::string_view error;
  };
  const Case cases[] = {
      {"ftp://example/", "unsupported scheme"},
      {"/heartbeat", "unsupported scheme"},
      {"http://dummy:abc", "invalid port"},
      {"http://dummy:65536/", "invalid port"},
      {"http://@/x", "missing host"},
      {"http://:80/", "missing host"},
      {"http://a<b/", "invalid host"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://[1::2/", "invalid IPv6 address"},
      {"http://[1:::2]/", "invalid IPv6 address"},
      {"http://[::1.02.3.4]/", "invalid IPv6 address"},
      {"http://ex%C3%A9mple/", idna_error},
      {"http://XN--nxasmq6b/", idna_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(error_of(parse_special_url(c.input)), c.error);
  }
  EXPECT_EQ(error_of(resolve_request_target(":abc")), "invalid port");
}

}  // namespace
}  // namespace pellory
