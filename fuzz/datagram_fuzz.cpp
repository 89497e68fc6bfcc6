// Discovery answers as they arrive: the first byte picks the source's
// family (odd: IPv6), the next 4 or 16 bytes are its address, the next 2
// its port (network order), an IPv6 source's next 4 its scope; the rest is
// the datagram.
//
// A datagram names a host exactly when it starts with the answer's prefix,
// the host being the rest after UTF-8 repair at the source's address. Its
// debug line is one line without hidden characters, and the name or the
// bytes in it read back to what arrived.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "discovery/host.hpp"
#include "discovery/probe.hpp"
#include "fuzz_checks.hpp"

namespace pellory {
namespace {

using fuzz::require;

// Takes size bytes from the front of input into out; false when too few.
bool take(std::string_view& input, void* out, std::size_t size) {
  if (input.size() < size) return false;
  std::memcpy(out, input.data(), size);
  input.remove_prefix(size);
  return true;
}

bool read_source(std::string_view& input, sockaddr_storage& source) {
  if (input.empty()) return false;
  const bool ipv6 = input[0] & 1;
  input.remove_prefix(1);
  if (ipv6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(source);
    in6.sin6_family = AF_INET6;
    return take(input, &in6.sin6_addr, 16) && take(input, &in6.sin6_port, 2) &&
           take(input, &in6.sin6_scope_id, 4);
  }
  auto& in = reinterpret_cast<sockaddr_in&>(source);
  in.sin_family = AF_INET;
  return take(input, &in.sin_addr, 4) && take(input, &in.sin_port, 2);
}

// "[b1, b2, ...]" read back into bytes.
std::optional<std::string> read_byte_list(std::string_view list) {
  if (!list.starts_with('[') || !list.ends_with(']')) return std::nullopt;
  list = list.substr(1, list.size() - 2);
  std::string bytes;
  while (!list.empty()) {
    if (!bytes.empty()) {
      if (!list.starts_with(", ")) return std::nullopt;
      list.remove_prefix(2);
    }
    unsigned value = 0;
    std::size_t digits = 0;
    for (; digits < list.size() && list[digits] >= '0' && list[digits] <= '9' && digits < 3;
         ++digits)
      value = value * 10 + (list[digits] - '0');
    if (digits == 0 || value > 255) return std::nullopt;
    bytes += static_cast<char>(value);
    list.remove_prefix(digits);
  }
  return bytes;
}

void check_ipv4_answer(const Answer& answer, std::string_view datagram, const sockaddr_in& from) {
  const Ipv4Address ip = Ipv4Address::from_uint(ntohl(from.sin_addr.s_addr));
  const bool found = datagram.starts_with(FOUND_PREFIX);
  require(answer.host.has_value() == found,
          "a datagram names a host when it starts with the prefix");
  if (!found) {
    const std::string head = "Host " + to_string(ip) + ":" + std::to_string(ntohs(from.sin_port)) +
                             " returned unrecognized message ";
    require(answer.log_text.starts_with(head), "an unknown datagram's line names its source");
    require(read_byte_list(std::string_view(answer.log_text).substr(head.size())) == datagram,
            "an unknown datagram's line lists its bytes");
    return;
  }
  const Host& host = *answer.host;
  require(host.ip == ip, "the host is at the source address");
  require(host.hostname == repair_utf8(datagram.substr(FOUND_PREFIX.size())),
          "the name is the rest, repaired");

  const std::string head = "Found host ";
  const std::string tail = " at " + to_string(ip);
  const std::string_view line = answer.log_text;
  require(line.starts_with(head) && line.ends_with(tail),
          "a found host's line names it and its address");
  const auto name = line.substr(head.size(), line.size() - head.size() - tail.size());
  require(fuzz::unescape_debug_notation(name, false) == host.hostname,
          "the line's name reads back");

  const std::string list = debug_text({host});
  require(fuzz::is_one_log_line(list), "the host list is one line");
  const std::string_view list_head = "[Host { hostname: \"";
  const std::string list_tail = "\", ip: " + to_string(ip) + " }]";
  require(list.starts_with(list_head) && list.ends_with(list_tail), "the host list has its form");
  const auto quoted = std::string_view(list).substr(
      list_head.size(), list.size() - list_head.size() - list_tail.size());
  require(fuzz::unescape_debug_notation(quoted, true) == host.hostname,
          "the list's name reads back");
}

}  // namespace
}  // namespace pellory

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellory;
  std::string_view input = fuzz::as_text(data, size);
  sockaddr_storage source{};
  if (!read_source(input, source)) return 0;

  const Answer answer = read_answer(input, source);
  fuzz::require(fuzz::is_one_log_line(answer.log_text), "the debug line is one line");
  if (source.ss_family == AF_INET6) {
    fuzz::require(!answer.host && answer.log_text.starts_with("IPv6 not supported: ["),
                  "an IPv6 source is refused");
    return 0;
  }
  check_ipv4_answer(answer, input, reinterpret_cast<const sockaddr_in&>(source));
  return 0;
}
