/*
 * Broadcasts the discovery query on one network and turns the datagrams that come back into hosts
 * and log lines. The probe made by open_probe carries its bound socket and one buffer from attempt
 * to attempt; probe_network sends first and then listens, and read_answer interprets a datagram
 * without touching the socket. The datagram it gets is a view into the probe's buffer, which the
 * next receive overwrites, so an answer holds its own copies.
 */
#include "discovery/probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <fmt/format.h>

#include "common/debug_notation.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace pellory {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in socket_address(Ipv4Address address, std::uint16_t port) {
  sockaddr_in socket_address{};
  socket_address.sin_family = AF_INET;
  socket_address.sin_port = htons(port);
  socket_address.sin_addr.s_addr = htonl(address.to_uint());
  return socket_address;
}

// The option's length is taken from the argument's type, so the caller must pass exactly the type
// the option expects: a timeval for SO_RCVTIMEO, an int for SO_BROADCAST.
template <typename Value>
bool set_option(int fd, int name, const Value& value) {
  return ::setsockopt(fd, SOL_SOCKET, name, &value, sizeof value) == 0;
}

std::string ipv6_source_text(const sockaddr_in6& source) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &source.sin6_addr, text, sizeof text);
  std::string scope = source.sin6_scope_id != 0 ? fmt::format("%{}", source.sin6_scope_id) : "";
  return fmt::format("[{}{}]:{}", text, scope, ntohs(source.sin6_port));
}

// Decimal values, so "AB" gives [65, 66] and no bytes give []. The cast keeps a byte such as 0xFF
// at 255 where char is signed.
std::string byte_list(std::string_view bytes) {
  std::string list = "[";
  for (char byte : bytes) {
    if (list.size() > 1) list += ", ";
    list += std::to_string(static_cast<unsigned char>(byte));
  }
  return list + "]";
}

void listen_for_answers(NetworkProbe& probe, std::vector<Host>& found, const HostFilter& keep,
                        Clock::time_point start) {
  // The clock is read only after a datagram or a receive time-out, so the
  // window may run one time-out longer when answers keep it busy.
  do {
    sockaddr_storage source{};
    socklen_t source_length = sizeof source;
    ssize_t length = ::recvfrom(probe.socket.get(), probe.buffer.data(), probe.buffer.size(), 0,
                                reinterpret_cast<sockaddr*>(&source), &source_length);
    // An empty datagram has length 0 and is no failure: it goes on to read_answer and is logged as
    // unrecognized.
    if (length < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        log_debug(fmt::format("Scan attempt failed on network {}: {}", to_string(probe.network),
                              os_error_text(errno)));
      // In a do-while loop, continue goes to the condition, so time-outs and errors are held
      // against the window too. An answer read at 499 ms still starts one more receive, which may
      // wait until about 999 ms.
      continue;
    }
    Answer answer = read_answer({probe.buffer.data(), static_cast<std::size_t>(length)}, source);
    if (answer.host && !keep(*answer.host)) continue;
    log_debug(answer.log_text);
    if (answer.host) found.push_back(std::move(*answer.host));
  } while (Clock::now() <= start + LISTEN_WINDOW);
}

}  // namespace

std::expected<NetworkProbe, OsError> open_probe(const LocalNetwork& network) {
  UniqueFd socket{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (socket.get() < 0) return std::unexpected(OsError{errno});
  sockaddr_in local = socket_address(network.address, 0);
  // On this and the later failures errno is copied into the result before the UniqueFd closes the
  // socket, so that close cannot change the reported error.
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return std::unexpected(OsError{errno});
  // A constant, so that it fits the 32-bit time_t and suseconds_t of armhf
  // is checked when compiling rather than narrowed.
  constexpr auto timeout_us = std::chrono::microseconds(RECEIVE_TIMEOUT).count();
  // Split because tv_usec must stay below one million: 500 ms gives 0 s and 500,000 us, 1,500 ms
  // would give 1 s and 500,000 us.
  timeval timeout{timeout_us / 1'000'000, timeout_us % 1'000'000};
  if (!set_option(socket.get(), SO_RCVTIMEO, timeout)) return std::unexpected(OsError{errno});
  // Without this option the system refuses to send to a broadcast address.
  if (!set_option(socket.get(), SO_BROADCAST, 1)) return std::unexpected(OsError{errno});
  // Best effort: the default buffer still serves a small network.
  set_option(socket.get(), SO_RCVBUF, RECEIVE_SOCKET_BUFFER);
  return NetworkProbe{std::move(socket), {}, network};
}

std::expected<void, OsError> probe_network(NetworkProbe& probe, std::vector<Host>& found,
                                           const HostFilter& keep) {
  sockaddr_in destination = socket_address(broadcast_address(probe.network), DISCOVERY_PORT);
  if (::sendto(probe.socket.get(), DISCOVER_QUERY.data(), DISCOVER_QUERY.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&destination), sizeof destination) < 0)
    return std::unexpected(OsError{errno});
  // The window starts once the query is out. Answers that came in after an earlier attempt stopped
  // listening wait in the socket's buffer and are read here as well.
  listen_for_answers(probe, found, keep, Clock::now());
  return {};
}

Answer read_answer(std::string_view datagram, const sockaddr_storage& source) {
  if (source.ss_family == AF_INET6) {
    const auto& from = reinterpret_cast<const sockaddr_in6&>(source);
    return {std::nullopt, "IPv6 not supported: " + ipv6_source_text(from)};
  }
  const auto& from = reinterpret_cast<const sockaddr_in&>(source);
  Ipv4Address ip = Ipv4Address::from_uint(ntohl(from.sin_addr.s_addr));
  if (!datagram.starts_with(FOUND_PREFIX)) {
    return {std::nullopt, fmt::format("Host {}:{} returned unrecognized message {}", to_string(ip),
                                      ntohs(from.sin_port), byte_list(datagram))};
  }
  // A name longer than 128 bytes arrives cut by the receive buffer. If the cut falls inside a
  // character, the repair turns the partial bytes into one U+FFFD. A bare prefix gives a host with
  // an empty name.
  Host host{repair_utf8(datagram.substr(FOUND_PREFIX.size())), ip};
  // The name goes into the log escaped, so it cannot start a line of its own.
  std::string log_text =
      fmt::format("Found host {} at {}", escape_nonprintable(host.hostname), to_string(ip));
  return {std::move(host), std::move(log_text)};
}

}  // namespace pellory
