#include "main/startup.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"

namespace pellory {
namespace {

constexpr PortRange RANGE{8000, 8002};

// A listening socket that another program holds on address and port.
struct Held {
  const char* address;  // "127.0.0.1", "0.0.0.0", "::1", "::"
  std::uint16_t port;
  bool v6_only = true;  // for "::": false takes IPv4's 0.0.0.0 as well
};

UniqueFd hold(const Held& held) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const bool v6 = std::strchr(held.address, ':') != nullptr;
  if (v6) {
    auto& address = reinterpret_cast<sockaddr_in6&>(storage);
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(held.port);
    inet_pton(AF_INET6, held.address, &address.sin6_addr);
    length = sizeof address;
  } else {
    auto& address = reinterpret_cast<sockaddr_in&>(storage);
    address.sin_family = AF_INET;
    address.sin_port = htons(held.port);
    inet_pton(AF_INET, held.address, &address.sin_addr);
    length = sizeof address;
  }
  UniqueFd fd{socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int v6_only = held.v6_only;
  if (v6) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      listen(fd.get(), 1) != 0) {
    ADD_FAILURE() << "cannot hold " << held.address << " port " << held.port << ": "
                  << std::strerror(errno);
  }
  return fd;
}

// The address, port and IPV6_V6ONLY of a listening socket, as
// "[::1]:8000 v6only" or "127.0.0.1:8000".
std::string describe(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return "unnamed";
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto& address = reinterpret_cast<const sockaddr_in&>(storage);
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(address.sin_port));
  }
  const auto& address = reinterpret_cast<const sockaddr_in6&>(storage);
  inet_ntop(AF_INET6, &address.sin6_addr, text, sizeof text);
  int v6_only = 0;
  socklen_t size = sizeof v6_only;
  getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, &size);
  return fmt::format("[{}]:{}{}", text, ntohs(address.sin6_port), v6_only ? " v6only" : "");
}

std::vector<std::string> describe(const ListeningPort& listening) {
  std::vector<std::string> sockets;
  for (const UniqueFd& fd : listening.sockets) sockets.push_back(describe(fd.get()));
  return sockets;
}

class PortSearchTest : public SystemTest {};

//---------------------------------------------------------------------------

// A port counts as free only when it is free on both loopback addresses;
// whoever holds it on either one, or on a wildcard address, moves the
// search on.
TEST_F(PortSearchTest, TakesTheFirstPortFreeOnBothLoopbackAddresses) {
  struct Case {
    const char* name;
    std::vector<Held> held;
    std::optional<std::uint16_t> port;  // none: no free port
  };
  const Case cases[] = {
      {"nothing held", {}, 8000},
      {"127.0.0.1 held", {{"127.0.0.1", 8000}}, 8001},
      {"::1 held", {{"::1", 8000}}, 8001},
      {"0.0.0.0 held", {{"0.0.0.0", 8000}}, 8001},
      {":: held", {{"::", 8000}}, 8001},
      {":: held for both families", {{"::", 8000, false}}, 8001},
      {"each address of a different port", {{"127.0.0.1", 8000}, {"::1", 8001}}, 8002},
      {"every port on ::1", {{"::1", 8000}, {"::1", 8001}, {"::1", 8002}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UniqueFd> held;
    for (const Held& h : c.held) held.push_back(hold(h));
    auto listening = listen_on_free_port(RANGE);
    if (!c.port) {
      ASSERT_FALSE(listening);
      EXPECT_EQ(listening.error().kind, PortSearchFailure::Kind::NoFreePort);
      continue;
    }
    ASSERT_TRUE(listening) << listening.error().text;
    EXPECT_EQ(listening->port, *c.port);
    const std::string port = std::to_string(*c.port);
    EXPECT_EQ(describe(*listening),
              (std::vector<std::string>{"127.0.0.1:" + port, "[::1]:" + port + " v6only"}));
  }
  // The IPv4 socket of a port held on ::1 does not stay open.
  UniqueFd squatter = hold({"::1", 8000});
  auto listening = listen_on_free_port(RANGE);
  ASSERT_TRUE(listening);
  EXPECT_EQ(listening->port, 8001);
  hold({"127.0.0.1", 8000});
}

// Without ::1 on the machine (or without IPv6 at all), nobody can hold it
// and "localhost" cannot reach it: 127.0.0.1 alone is enough.
TEST_F(PortSearchTest, WithoutIpv6LoopbackListensOnIpv4Alone) {
  if (access("/proc/sys/net/ipv6", F_OK) == 0) {
    // This namespace's own setting: lo loses ::1.
    std::ofstream setting("/proc/sys/net/ipv6/conf/lo/disable_ipv6");
    setting << "1\n";
    ASSERT_TRUE(setting.flush()) << "cannot turn IPv6 off on lo";
  }
  auto listening = listen_on_free_port(RANGE);
  ASSERT_TRUE(listening) << listening.error().text;
  EXPECT_EQ(listening->port, 8000);
  EXPECT_EQ(describe(*listening), std::vector<std::string>{"127.0.0.1:8000"});
}

// A process out of descriptors has no socket to try ports with; that is
// its own failure, not a range of taken ports.
TEST_F(PortSearchTest, OutOfDescriptorsIsASystemFailure) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = dup(STDIN_FILENO);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto listening = listen_on_free_port(RANGE);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(listening);
  EXPECT_EQ(listening.error().kind, PortSearchFailure::Kind::System);
  EXPECT_EQ(listening.error().text, "Too many open files (os error 24)");
}

}  // namespace
}  // namespace pellory
