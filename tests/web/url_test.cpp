/*
 * Checks the URL parser through parse_special_url, parse_url_with_base and resolve_request_target,
 * along with serialize_url and url_scheme. The two UrlWpt tests load the Web Platform Tests data,
 * pick cases with a predicate and hand each parse result to check_case, which either compares the
 * parts or expects a certain failure, and counts the case in a WptTally. Fixed totals at the end
 * keep cases from dropping out silently. The tables after them pin exact error texts and the
 * behaviour of single parts. Results are std::expected values, which error_of flattens to one
 * string for comparison.
 */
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

// Expected both for hosts with non-ASCII characters, percent-encoded ones included, and for labels
// that start with "xn--".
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
  // The default error handler would throw on bytes that are not UTF-8. The indent of -1 keeps the
  // output on one line.
  return nlohmann::json(std::string(text)).dump(-1, ' ', true,
                                                nlohmann::json::error_handler_t::replace);
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  // Only the text is lowered, so the prefix must be passed in lower case. The size check comes
  // first because a shorter text can never match.
  return text.size() >= prefix.size() &&
         std::ranges::equal(text.substr(0, prefix.size()), prefix, {},
                            [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
}

// <cctype> takes bytes as unsigned char values; a plain char is signed on x86.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "%41" the index 0 + 2 is below the size 3 and the
    // result is "A", while "%4" and "%zz" are copied unchanged. A "+" stays a plus, unlike in a
    // form query.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      // Together with the loop's own increment this steps over all three characters of the escape.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The host as written: after "//", before the path, query or fragment,
// after the userinfo. A port stays attached, which does not matter here.
// Input without "//" names no host of its own.
std::string_view written_host(std::string_view input) {
  const auto slashes = input.find("//");
  if (slashes == std::string_view::npos) return {};
  input.remove_prefix(slashes + 2);
  // A backslash ends the host as well, since the parser treats it as a slash. When none of the
  // characters occurs, substr takes npos as the length and keeps the whole rest.
  input = input.substr(0, input.find_first_of("/?#\\"));
  return input.substr(input.rfind('@') + 1);
}

bool has_idna_label(std::string_view host) {
  // Bytes from 0x80 up are negative where char is signed, hence the cast before the comparison.
  if (std::ranges::any_of(host, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return true;
  }
  for (std::size_t start = 0;;) {
    // Each label is tested, not only the first, so "a.xn--b" counts. After a trailing dot start
    // equals the size, for which substr gives an empty view instead of throwing.
    if (starts_with_ascii_nocase(host.substr(start), "xn--")) return true;
    const auto dot = host.find('.', start);
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

bool needs_idna(const nlohmann::json& test) {
  const std::string input = test.at("input");
  // Decoding comes first because "ex%C3%A9mple" shows no byte above 0x7F until its escapes are
  // resolved.
  if (has_idna_label(percent_decoded(written_host(input)))) return true;
  // The expected hostname can reveal a need that the written host does not, for example when the
  // input names no host and takes the one of the base. The contains check is needed because at()
  // throws on an absent key.
  return test.contains("hostname") && has_idna_label(test.at("hostname").get<std::string>());
}

bool is_http_or_https(std::string_view url) {
  return starts_with_ascii_nocase(url, "http:") || starts_with_ascii_nocase(url, "https:");
}

std::vector<nlohmann::json> wpt_cases(bool (*keep)(const nlohmann::json&)) {
  std::ifstream file(WPT_URL_TEST_DATA);
  std::vector<nlohmann::json> cases;
  // A data file that cannot be opened makes parse throw, so the test fails instead of passing over
  // no cases. Moving the elements out is fine because the parsed array is a temporary that lives
  // just as long as the loop.
  for (auto& test : nlohmann::json::parse(file)) {
    if (test.is_object() && keep(test)) cases.push_back(std::move(test));  // strings are comments
  }
  return cases;
}

bool has_absolute_http_input(const nlohmann::json& test) {
  const std::string input = test.at("input");
  // The two slashes are required, so an input such as "http:x" is not picked. The base is not
  // looked at, which means that a case with a full http input and an http base runs in both tests.
  return starts_with_ascii_nocase(input, "http://") || starts_with_ascii_nocase(input, "https://");
}

bool has_http_base(const nlohmann::json& test) {
  // The type is checked first because get<std::string>() throws on a null base.
  return test.at("base").is_string() && is_http_or_https(test.at("base").get<std::string>());
}

void expect_parts(const Url& url, const nlohmann::json& test) {
  const auto with_prefix = [](std::string_view prefix, const std::optional<std::string>& part) {
    return part && !part->empty() ? std::string(prefix) + *part : std::string();
  };
  const auto field = [&test](const char* name) { return test.at(name).get<std::string>(); };
  EXPECT_EQ(url.scheme + ":", field("protocol"));
  EXPECT_EQ(url.host, field("hostname"));
  EXPECT_EQ(url.port ? std::to_string(*url.port) : "", field("port"));
  EXPECT_EQ(url.path, field("pathname"));
  EXPECT_EQ(with_prefix("?", url.query), field("search"));
  EXPECT_EQ(with_prefix("#", url.fragment), field("hash"));
  EXPECT_EQ(url.username, field("username"));
  EXPECT_EQ(url.password, field("password"));
  EXPECT_EQ(serialize_url(url), field("href"));
}

// What a run over the cases met besides matching URLs.
struct WptTally {
  std::vector<std::string> skipped;  // need IDNA
  // Cases counted as skipped are not counted here, even if the data marks them as failures.
  std::size_t expected_failures = 0;
  std::size_t other_schemes = 0;
};

void print_skipped(const std::vector<std::string>& skipped) {
  std::cout << "Skipped " << skipped.size() << " cases that need IDNA:\n";
  for (const auto& input : skipped) std::cout << "  " << input << '\n';
}

// A host that needs IDNA must fail with the parser's own error, and a URL of
// another scheme as unsupported, its scheme read as that URL's.
void check_case(const nlohmann::json& test, const std::expected<Url, std::string>& url, WptTally& tally) {
  const std::string input = test.at("input");
  // The order of the branches matters. IDNA comes first because this parser must refuse such a
  // host even where the data expects a parsed URL. The failure flag comes before the protocol is
  // read, since at() would throw on an entry without one.
  if (needs_idna(test)) {
    tally.skipped.push_back(escaped(input));
    EXPECT_EQ(error_of(url), idna_error);
  } else if (test.value("failure", false)) {
    ++tally.expected_failures;
    // The message reads through url, which is valid because gtest evaluates it only when the
    // expectation fails, and then url holds a value.
    EXPECT_FALSE(url) << "parsed, host " << url->host << ", path " << url->path;
  } else if (const std::string protocol = test.at("protocol"); !is_http_or_https(protocol)) {
    ++tally.other_schemes;
    EXPECT_EQ(error_of(url), "unsupported scheme");
    // The data writes the protocol with its colon, as in "ftp:", while url_scheme leaves it out.
    EXPECT_EQ(url_scheme(input), protocol.substr(0, protocol.size() - 1));
  } else if (!url) {
    ADD_FAILURE() << "failed: " << url.error();
  } else {
    expect_parts(*url, test);
  }
}

// Every http and https case of the Web Platform Tests.
TEST(UrlWpt, HttpAndHttpsCasesMatch) {
  const auto cases = wpt_cases(has_absolute_http_input);
  WptTally tally;
  for (const auto& test : cases) {
    const std::string input = test.at("input");
    SCOPED_TRACE(escaped(input));
    check_case(test, parse_special_url(input), tally);
  }
  print_skipped(tally.skipped);

  // A change of the data or of the skip rule shows here.
  EXPECT_EQ(cases.size(), 354u);
  EXPECT_EQ(tally.skipped.size(), 31u);
  EXPECT_EQ(cases.size() - tally.skipped.size(), 323u);
  // Of the 323 cases that remain, 173 must fail, which leaves 150 to be compared part by part.
  EXPECT_EQ(tally.expected_failures, 173u);
  EXPECT_EQ(tally.other_schemes, 0u);
}

// Every case of the Web Platform Tests with an http or https base.
TEST(UrlWpt, CasesWithHttpBaseMatch) {
  const auto cases = wpt_cases(has_http_base);
  WptTally tally;
  for (const auto& test : cases) {
    const std::string input = test.at("input");
    const std::string base_text = test.at("base");
    SCOPED_TRACE(escaped(input) + " against " + base_text);
    const auto base = parse_special_url(base_text);
    // A base that does not parse ends the whole test, since the dereference below needs a value.
    ASSERT_TRUE(base) << base.error();
    check_case(test, parse_url_with_base(input, *base), tally);
  }
  print_skipped(tally.skipped);

  EXPECT_EQ(cases.size(), 202u);
  EXPECT_EQ(tally.skipped.size(), 12u);
  EXPECT_EQ(cases.size() - tally.skipped.size(), 190u);
  EXPECT_EQ(tally.expected_failures, 45u);
  // 190 - 45 - 36 leaves 109 cases to be compared part by part.
  EXPECT_EQ(tally.other_schemes, 36u);
}

// The data's bases carry no query or fragment and few credentials; this one
// shows which parts of the base each form of reference keeps.
TEST(UrlWithBase, KeepsThePartsOfTheBaseThatTheReferenceLeaves) {
  struct Case {
    std::string_view input;
    std::string_view href;
  };
  // A scheme equal to the base's and not followed by two slashes is ignored, so "http:p" acts like
  // "p". With the other scheme the rest is an authority: "https:o" gives the host "o". A "?x"
  // replaces the query while "#g" keeps it, and surplus ".." segments stop at the root.
  const Case cases[] = {
      {"", "http://u:p@h:8080/a/b?q"},
      {"http:", "http://u:p@h:8080/a/b?q"},
      {"?x", "http://u:p@h:8080/a/b?x"},
      {"HTTP:?", "http://u:p@h:8080/a/b?"},
      {"#g", "http://u:p@h:8080/a/b?q#g"},
      {"/p", "http://u:p@h:8080/p"},
      {"\\p?x#y", "http://u:p@h:8080/p?x#y"},
      {"http:/p", "http://u:p@h:8080/p"},
      {"p", "http://u:p@h:8080/a/p"},
      {"http:p", "http://u:p@h:8080/a/p"},
      {"./", "http://u:p@h:8080/a/"},
      {"..\\x", "http://u:p@h:8080/x"},
      {"../../../x/..", "http://u:p@h:8080/"},
      {" \t?y\n", "http://u:p@h:8080/a/b?y"},
      // a new authority takes nothing from the base
      {"//o", "http://o/"},
      {"\\/o:8080?z", "http://o:8080/?z"},
      {"http:\\\\o/p", "http://o/p"},
      {"https:o", "https://o/"},
      {"HTTPS:p", "https://p/"},
  };
  // The fragment "f" appears in none of the expected results, not even for the empty reference,
  // which keeps everything else.
  const auto base = parse_special_url("http://u:p@h:8080/a/b?q#f");
  ASSERT_TRUE(base) << base.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(escaped(c.input));
    const auto url = parse_url_with_base(c.input, *base);
    // On failure the error text takes the place of the href, so the mismatch names the cause.
    EXPECT_EQ(url ? serialize_url(*url) : error_of(url), c.href);
  }
}

TEST(UrlWithBase, NamesTheFailure) {
  struct Case {
    std::string_view input;
    std::string_view error;
  };
  // "//u@/p" shows that an authority without a host is an error; the host of the base is not
  // filled in.
  const Case cases[] = {
      {"ftp://h/", "unsupported scheme"},
      {"javascript:alert(1)", "unsupported scheme"},
      {"//", "missing host"},
      {"http://", "missing host"},
      {"//u@/p", "missing host"},
      {"//h:x/", "invalid port"},
      {"\\\\xn--nxasmq6b/", idna_error},
  };
  const auto base = parse_special_url("https://h/a");
  ASSERT_TRUE(base) << base.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(escaped(c.input));
    EXPECT_EQ(error_of(parse_url_with_base(c.input, *base)), c.error);
  }
}

TEST(UrlSerialize, WritesOnlyThePartsThatArePresent) {
  struct Case {
    // The rows fill this by position, so they depend on the order of the fields in Url. For query
    // and fragment, {} means absent and writes nothing, while "" means present but empty and still
    // writes the "?" or "#".
    Url url;
    std::string_view href;
  };
  // scheme, username, password, host, port, path, query, fragment
  const Case cases[] = {
      {{"http", "", "", "h", 8080, "/", {}, {}}, "http://h:8080/"},
      {{"https", "u", "p", "h", {}, "/", {}, {}}, "https://u:p@h/"},
      {{"http", "u", "", "h", {}, "/", {}, {}}, "http://u@h/"},
      {{"http", "", "p", "h", {}, "/", {}, {}}, "http://:p@h/"},
      {{"http", "", "", "[::1]", {}, "/", "", {}}, "http://[::1]/?"},
      {{"http", "", "", "h", {}, "/", {}, ""}, "http://h/#"},
      {{"http", "", "", "h", {}, "/a", "q", "f"}, "http://h/a?q#f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.href);
    EXPECT_EQ(serialize_url(c.url), c.href);
  }
}

TEST(UrlScheme, ReadsTheSchemeOfAnyUrl) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> scheme;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"/heartbeat", std::nullopt},
      {"./a:b", std::nullopt},
      {":x", std::nullopt},
      {"1a:", std::nullopt},
      {"a b:c", std::nullopt},
      {"HTTP:", "http"},
      {"  ftp:x", "ftp"},
      {"h\tt\ntp://h/", "http"},
      {"a+b.c-d:", "a+b.c-d"},
      {"javascript:alert(1)", "javascript"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(escaped(c.input));
    EXPECT_EQ(url_scheme(c.input), c.scheme);
  }
}

// The defaults describe an ordinary target, so a row names only what differs from them.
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
      // The remaining rows still run; the checks below would dereference an error.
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
  // In "0x7F.1" the first part is 127 and the last part fills the three bytes left, which gives
  // 127.0.0.1. In the mapped address 192.0 becomes c000 and 2.1 becomes 0201, written without its
  // leading zero as 201.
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
