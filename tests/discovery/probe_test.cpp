/*
 * Feeds read_answer datagrams with made-up source addresses and checks the optional host and the
 * log text it returns, without any socket. The first test varies the bytes under a fixed IPv4
 * source; the second keeps the bytes and varies an IPv6 source.
 */
#include "discovery/probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace pellory {
namespace {

sockaddr_storage ipv4_source(const char* address, std::uint16_t port) {
  sockaddr_storage storage{};
  auto& in = reinterpret_cast<sockaddr_in&>(storage);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  inet_pton(AF_INET, address, &in.sin_addr);
  return storage;
}

// The scope travels in its own field, since inet_pton takes no %3 suffix; 0 stands for no scope.
sockaddr_storage ipv6_source(const char* address, std::uint16_t port, std::uint32_t scope) {
  sockaddr_storage storage{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  in6.sin6_scope_id = scope;
  inet_pton(AF_INET6, address, &in6.sin6_addr);
  return storage;
}

TEST(ReadAnswer, ClassifiesDatagrams) {
  // The prefix takes 14 bytes, so 14 + 127 + 1 byte of the cut character make the 142.
  const std::string long_name(127, 'a');
  struct Case {
    std::string datagram;
    std::optional<std::string> hostname;
    std::string log_text;
  };
  // The hostname keeps control characters raw while the log text escapes them; bytes that are not
  // UTF-8 become U+FFFD in both. The length 17 (14 + 3) carries the datagram past its NUL, and the
  // literal is split before "che" because \xBC would take the c as another hex digit.
  const Case cases[] = {
      {"Pellory;FOUND;dev", "dev", "Found host dev at 198.18.1.10"},
      {"Pellory;FOUND;", "", "Found host  at 198.18.1.10"},
      {"Pellory;FOUND;dev\n", "dev\n", "Found host dev\\n at 198.18.1.10"},
      {"Pellory;FOUND; pad \r\n", " pad \r\n", "Found host  pad \\r\\n at 198.18.1.10"},
      {std::string("Pellory;FOUND;a\0b", 17), std::string("a\0b", 3),
       "Found host a\\u{0}b at 198.18.1.10"},
      // A line feed in the name cannot start a forged line of its own.
      {"Pellory;FOUND;x\n[ERROR] forged", "x\n[ERROR] forged",
       "Found host x\\n[ERROR] forged at 198.18.1.10"},
      {"Pellory;FOUND;K\xC3\xBC" "che", "K\xC3\xBC" "che", "Found host K\xC3\xBC" "che at 198.18.1.10"},
      // What a receive cut at 142 bytes leaves of a two-byte character.
      {"Pellory;FOUND;" + long_name + "\xC3", long_name + "\xEF\xBF\xBD",
       "Found host " + long_name + "\xEF\xBF\xBD at 198.18.1.10"},
      {"Pellory;FOUND;\xFF", "\xEF\xBF\xBD", "Found host \xEF\xBF\xBD at 198.18.1.10"},
      {"Pellory;FOUND", std::nullopt,
       "Host 198.18.1.10:5848 returned unrecognized message "
       "[80, 101, 108, 108, 111, 114, 121, 59, 70, 79, 85, 78, 68]"},
      {"pellory;found;dev", std::nullopt,
       "Host 198.18.1.10:5848 returned unrecognized message "
       "[112, 101, 108, 108, 111, 114, 121, 59, 102, 111, 117, 110, 100, 59, 100, 101, 118]"},
      {"Hi", std::nullopt, "Host 198.18.1.10:5848 returned unrecognized message [72, 105]"},
      {std::string("\xFF\x00", 2), std::nullopt,
       "Host 198.18.1.10:5848 returned unrecognized message [255, 0]"},
      {"", std::nullopt, "Host 198.18.1.10:5848 returned unrecognized message []"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log_text);
    Answer answer = read_answer(c.datagram, ipv4_source("198.18.1.10", 5848));
    EXPECT_EQ(answer.log_text, c.log_text);
    // Stops the test on a mismatch, so the dereferences below never meet an empty host.
    ASSERT_EQ(answer.host.has_value(), c.hostname.has_value());
    if (c.hostname) {
      EXPECT_EQ(answer.host->hostname, *c.hostname);
      EXPECT_EQ(to_string(answer.host->ip), "198.18.1.10");
    }
  }
}

TEST(ReadAnswer, IgnoresIpv6SourcesWithTheirScope) {
  Answer plain = read_answer("Pellory;FOUND;dev", ipv6_source("2001:db8::1", 5848, 0));
  EXPECT_FALSE(plain.host);
  EXPECT_EQ(plain.log_text, "IPv6 not supported: [2001:db8::1]:5848");
  // Port 40000 shows that the text prints the sender's own port; scope 3 becomes %3, where 0 above
  // adds nothing.
  Answer scoped = read_answer("Pellory;FOUND;dev", ipv6_source("fe80::1", 40000, 3));
  EXPECT_FALSE(scoped.host);
  EXPECT_EQ(scoped.log_text, "IPv6 not supported: [fe80::1%3]:40000");
}

}  // namespace
}  // namespace pellory
