#pragma once
// The discovery exchange on one network: a broadcast query, then every
// answer that arrives within the listening window.

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "discovery/host.hpp"
#include "discovery/local_network.hpp"

namespace pellory {

// Devices listen on this port and rely on the exact bytes of both texts.
inline constexpr std::uint16_t DISCOVERY_PORT = 5848;
inline constexpr std::string_view DISCOVER_QUERY = "Pellory;DISCOVER";
inline constexpr std::string_view FOUND_PREFIX = "Pellory;FOUND;";

// At most this much of each datagram is read: a 14-byte prefix and a
// 128-byte name.
inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 142;
inline constexpr std::chrono::milliseconds RECEIVE_TIMEOUT{500};
inline constexpr std::chrono::milliseconds LISTEN_WINDOW{500};
// Asked for the socket's receive buffer: a network's devices all answer at
// once, and the system's default holds only a few hundred answers. The
// system caps it at its own maximum (net.core.rmem_max).
inline constexpr int RECEIVE_SOCKET_BUFFER = 1 << 20;

// One network's discovery socket, reused by every attempt of a scan.
struct NetworkProbe {
  UniqueFd socket;
  std::array<char, RECEIVE_BUFFER_SIZE> buffer{};
  LocalNetwork network;
};

// A UDP socket bound to the network's own address on a port the system
// chooses, with the receive time-out and broadcast sending set.
std::expected<NetworkProbe, OsError> open_probe(const LocalNetwork& network);

// Whether a valid answer's host is listed; one that is not is not logged either.
using HostFilter = std::function<bool(const Host&)>;

// Sends the query to the network's broadcast address and appends a Host to
// found for each valid answer that keep lets through, in arrival order.
// Fails only when the query could not be sent.
std::expected<void, OsError> probe_network(NetworkProbe& probe, std::vector<Host>& found,
                                           const HostFilter& keep);

// What one received datagram means: a host or nothing, and its debug line
// (without the tag).
struct Answer {
  std::optional<Host> host;
  std::string log_text;
};

Answer read_answer(std::string_view datagram, const sockaddr_storage& source);

}  // namespace pellory
