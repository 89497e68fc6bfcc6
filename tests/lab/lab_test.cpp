/*
 * Runs the lab for real, with namespaces, links and responder processes, and checks it from both
 * ends. A test describes its networks, builds them through LabTest::create(), broadcasts from a
 * ToolSocket bound to the tool's address, and compares the datagrams that come back with the
 * answers configured and, in several tests, with the reports in Lab::received(). Each report names
 * the sender's port, so expected reports are formed from the socket that sent the query. Without
 * root the tests are skipped.
 */
#include "lab/lab.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fmt/format.h>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/ipv4.hpp"
#include "common/os_error.hpp"
#include "lab/hex.hpp"

namespace pellory::lab {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Long enough for every answer of a small lab; the answers of one query
// arrive within a millisecond or two.
constexpr milliseconds LISTEN{300};

// The payload is a std::string built with an explicit length, so NUL bytes and empty datagrams are
// kept as they came.
struct Datagram {
  std::string source;  // dotted decimal
  std::string payload;
};

// A UDP socket of the tool's kind: bound to the tool's address with a
// system-chosen port, broadcast allowed.
class ToolSocket {
 public:
  // Errors are recorded without ending the test, since a constructor cannot use the ASSERT macros.
  // The && chain stops at the first call that fails, which leaves that call's errno for the
  // message.
  explicit ToolSocket(const std::string& address, int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in local = socket_address(address, 0);
    // Without SO_BROADCAST the kernel refuses to send to a broadcast address.
    bool ok = fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 &&
              bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    // FORCE: net.core.rmem_max would cap the plain option.
    if (ok && receive_buffer > 0)
      ok = setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof receive_buffer) == 0;
    if (!ok) ADD_FAILURE() << "socket on " << address << ": " << os_error_text(errno);
  }
  ~ToolSocket() {
    if (fd_ >= 0) close(fd_);
  }
  ToolSocket(const ToolSocket&) = delete;
  ToolSocket& operator=(const ToolSocket&) = delete;

  // The socket was bound to port 0, so the port has to be asked from the kernel.
  std::uint16_t port() const {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
  }

  void send(const std::string& address, std::string_view payload) const {
    sockaddr_in to = socket_address(address, DEVICE_PORT);
    // An empty payload goes out as a datagram of zero bytes, for which sendto() returns 0 and the
    // comparison still holds.
    if (sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) != static_cast<ssize_t>(payload.size()))
      ADD_FAILURE() << "sendto " << address << ": " << os_error_text(errno);
  }

  // Everything that arrives until `count` datagrams have come or `window` is over.
  std::vector<Datagram> receive(milliseconds window, std::size_t count = SIZE_MAX) const {
    std::vector<Datagram> datagrams;
    const Clock::time_point end = Clock::now() + window;
    std::vector<char> buffer(65536);
    while (datagrams.size() < count) {
      // Recomputed in each round, so arriving datagrams do not extend the window.
      auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      pollfd readable{fd_, POLLIN, 0};
      // The cast cut off a fraction of a millisecond, so one is added: with 5.7 ms left, poll()
      // waits up to 6 instead of waking early at 5.
      if (left <= 0 || poll(&readable, 1, static_cast<int>(left) + 1) <= 0) break;
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      // poll() can report a datagram that the kernel then drops, so the read must not block, or it
      // could outlast the window.
      ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &from_size);
      // Zero is not an error here but an empty datagram, which is kept; only a failed read is
      // skipped.
      if (n < 0) continue;
      char source[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
      datagrams.push_back({source, std::string(buffer.data(), static_cast<std::size_t>(n))});
    }
    return datagrams;
  }

 private:
  static sockaddr_in socket_address(const std::string& address, std::uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &result.sin_addr);
    return result;
  }

  int fd_ = -1;
};

// Payloads per source address, in the order they arrived.
std::map<std::string, std::vector<std::string>> by_source(const std::vector<Datagram>& datagrams) {
  // A source that sent nothing has no key, so comparing two such maps catches a silent device as
  // well as one that should not have answered. The order between different sources is not
  // compared.
  std::map<std::string, std::vector<std::string>> result;
  for (const Datagram& datagram : datagrams) result[datagram.source].push_back(datagram.payload);
  return result;
}

// Must match the line that lab_device writes for a datagram. An empty payload leaves the space at
// the end.
std::string report(const std::string& source, std::uint16_t port, std::string_view payload) {
  return fmt::format("{}:{} {}", source, port, to_hex(payload));
}

// Every test builds its lab around a namespace of its own, never the
// machine's.
class LabTest : public ::testing::Test {
 protected:
  // Skipping or a failed ASSERT in SetUp() keeps the test's body from running, so no lab is built
  // in the machine's own namespace.
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root: the lab creates network namespaces, veth links and bridges";
    // Moves only the calling thread. Child processes started from it inherit the new namespace, so
    // `ip` acts there too.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET): " << os_error_text(errno);
    // The loopback of a new network namespace starts out down.
    std::expected<void, std::string> loopback = run_ip({"link", "set", "lo", "up"});
    ASSERT_TRUE(loopback) << loopback.error();
  }

  // A function that returns a value cannot use the ASSERT macros, so a failure is recorded here
  // and shown by a null pointer; callers stop with ASSERT_TRUE(lab).
  static std::unique_ptr<Lab> create(const std::vector<Network>& networks) {
    std::expected<std::unique_ptr<Lab>, std::string> lab = Lab::create(networks);
    if (!lab) {
      ADD_FAILURE() << "Lab::create: " << lab.error();
      return nullptr;
    }
    return std::move(*lab);
  }
};

TEST_F(LabTest, AnswersComeOnlyFromTheQueriedNetwork) {
  std::unique_ptr<Lab> lab = create({
      {"198.18.1.1", 24, {{pellory_device("198.18.1.10", "alpha")},
                          {pellory_device("198.18.1.20", "beta")}}},
      {"198.18.2.1", 24, {{pellory_device("198.18.2.10", "gamma")}}},
  });
  ASSERT_TRUE(lab);
  struct Case {
    std::size_t network;
    std::string tool;
    std::string broadcast;
    std::map<std::string, std::vector<std::string>> answers;
  };
  const Case cases[] = {
      {0, "198.18.1.1", "198.18.1.255",
       {{"198.18.1.10", {"Pellory;FOUND;alpha"}}, {"198.18.1.20", {"Pellory;FOUND;beta"}}}},
      {1, "198.18.2.1", "198.18.2.255", {{"198.18.2.10", {"Pellory;FOUND;gamma"}}}},
  };
  // Device hosts per network, which must agree with the lab built above, as received() aborts on
  // an index outside it.
  const std::size_t hosts[] = {2, 1};
  // What every host of each network should have reported so far.
  std::vector<std::string> reports[2];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.broadcast);
    ToolSocket socket(c.tool);
    socket.send(c.broadcast, QUERY);
    EXPECT_EQ(by_source(socket.receive(LISTEN)), c.answers);
    // Each host of the queried network should have one more line, and the other network none.
    // After the first case the hosts of network 0 have one report and network 1's host has no
    // report; after the second each host has one.
    reports[c.network].push_back(report(c.tool, socket.port(), QUERY));
    for (std::size_t n = 0; n < 2; ++n) {
      for (std::size_t h = 0; h < hosts[n]; ++h) {
        // No further wait is needed for the queried hosts: a responder reports before it answers,
        // and the answers have been checked above.
        EXPECT_EQ(lab->received(n, h), reports[n]) << "network " << n << " host " << h;
      }
    }
  }
}

TEST_F(LabTest, AnswersArriveByteExactFromEachDeviceAddress) {
  std::string every_byte;
  // Includes NUL, newline and bytes above 127, which would show text handling anywhere between the
  // command line and the socket.
  for (int byte = 0; byte < 256; ++byte) every_byte += static_cast<char>(byte);
  std::string two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred += static_cast<char>('a' + i % 26);
  // Four addresses share one responder, so this also checks that each answer leaves from its own
  // device's address. The third device checks the order of several answers, the fourth the
  // shortest and the longest payload allowed.
  const std::vector<Device> host = {
      {"198.18.1.10", {every_byte}},
      {"198.18.1.11", {two_hundred}},
      {"198.18.1.12", {"Pellory;FOUND;first", "Pellory;FOUND;second"}},
      {"198.18.1.13", {"", std::string(MAX_ANSWER_SIZE, '\n')}},
  };
  std::unique_ptr<Lab> lab = create({{"198.18.1.1", 24, {host}}});
  ASSERT_TRUE(lab);

  ToolSocket socket("198.18.1.1");
  socket.send("198.18.1.255", QUERY);
  std::map<std::string, std::vector<std::string>> expected;
  for (const Device& device : host) expected[device.address] = device.answers;
  EXPECT_EQ(by_source(socket.receive(LISTEN)), expected);
  // One report although four devices answered, because they share a single socket that receives
  // the broadcast once.
  EXPECT_EQ(lab->received(0, 0),
            std::vector<std::string>{report("198.18.1.1", socket.port(), QUERY)});
}

TEST_F(LabTest, AnythingButTheExactQueryIsOnlyReported) {
  std::unique_ptr<Lab> lab = create({{"198.18.1.1", 24, {{pellory_device("198.18.1.10", "a")}}}});
  ASSERT_TRUE(lab);
  // Near misses of the 16-byte query: shorter, longer, in another case, an answer, and the query
  // twice. The explicit length 17 keeps the final NUL, which a plain literal would lose.
  const std::string not_queries[] = {
      "",
      "Pellory;DISCOVE",
      "Pellory;DISCOVER\n",
      std::string("Pellory;DISCOVER\0", 17),
      "pellory;discover",
      "Pellory;FOUND;a",
      "Pellory;DISCOVERPellory;DISCOVER",
  };
  ToolSocket socket("198.18.1.1");
  std::vector<std::string> reports;
  for (const std::string& payload : not_queries) {
    socket.send("198.18.1.255", payload);
    reports.push_back(report("198.18.1.1", socket.port(), payload));
  }
  // The device takes datagrams in order, so once the last one is answered,
  // any answer to the others would have come before.
  socket.send("198.18.1.255", QUERY);
  reports.push_back(report("198.18.1.1", socket.port(), QUERY));
  std::vector<Datagram> answers = socket.receive(LISTEN);
  // Stops the test here if the count is wrong, because answers[0] below needs an element.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].payload, "Pellory;FOUND;a");
  EXPECT_EQ(lab->received(0, 0), reports);
}

TEST_F(LabTest, DestroyingTheLabLeavesNothingBehind) {
  const std::vector<Network> networks = {
      {"198.18.1.1", 24, {{pellory_device("198.18.1.10", "a")},
                          {pellory_device("198.18.1.11", "b")}}},
      {"198.18.2.1", 24, {{pellory_device("198.18.2.10", "c")}}},
  };
  std::unique_ptr<Lab> lab = create(networks);
  ASSERT_TRUE(lab);
  // Copied before the reset, since the lab that could name its processes is then gone.
  const std::vector<pid_t> pids = lab->process_ids();
  // The bridge namespace's holder and three responders.
  ASSERT_EQ(pids.size(), 4u);
  // Shows that the name is really in use, so that finding it gone later means something.
  EXPECT_NE(if_nametoindex("lab1"), 0u);
  lab.reset();
  for (pid_t pid : pids) {
    errno = 0;
    // Signal 0 sends nothing and just tests whether the process exists. A killed process that has
    // not been reaped still exists, so ESRCH shows that the destructor also reaped it.
    EXPECT_EQ(kill(pid, 0), -1) << "process " << pid << " still exists";
    EXPECT_EQ(errno, ESRCH) << "process " << pid;
  }
  EXPECT_EQ(if_nametoindex("lab0"), 0u);
  EXPECT_EQ(if_nametoindex("lab1"), 0u);

  // The same lab again in the same namespace, at once: nothing of the first
  // is in its way.
  lab = create(networks);
  // A leftover lab0 or lab1 would make create() fail, as it refuses names that exist already.
  ASSERT_TRUE(lab);
  ToolSocket socket("198.18.1.1");
  socket.send("198.18.1.255", QUERY);
  EXPECT_EQ(socket.receive(LISTEN).size(), 2u);
}

TEST_F(LabTest, AThousandDevicesAnswerOneQuery) {
  constexpr std::size_t HOSTS = 4;
  constexpr std::size_t ADDRESSES_PER_HOST = 250;
  const std::uint32_t first = parse_dotted_decimal("198.18.1.0")->to_uint();
  Network network{"198.18.0.1", 16, {}};
  std::map<std::string, std::string> expected;
  for (std::size_t h = 0; h < HOSTS; ++h) {
    std::vector<Device>& host = network.device_hosts.emplace_back();
    for (std::size_t i = 0; i < ADDRESSES_PER_HOST; ++i) {
      std::size_t index = h * ADDRESSES_PER_HOST + i;
      std::string address =
          to_string(Ipv4Address::from_uint(first + static_cast<std::uint32_t>(index)));
      host.push_back(pellory_device(address, fmt::format("device-{:04}", index)));
      expected[address] = host.back().answers.front();
    }
  }
  const Clock::time_point start = Clock::now();
  std::unique_ptr<Lab> lab = create({network});
  const auto create_time = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  ASSERT_TRUE(lab);

  // A small answer takes about 830 bytes of receive buffer, so 1,000 of them
  // overflow the default 208 KiB; the kernel doubles the figure given here.
  ToolSocket socket("198.18.0.1", 4 << 20);
  const Clock::time_point sent = Clock::now();
  socket.send("198.18.255.255", QUERY);
  // Returns as soon as the expected number has come, so the full second is spent only when answers
  // are missing.
  std::vector<Datagram> answers = socket.receive(milliseconds{1000}, expected.size());
  const auto receive_time = std::chrono::duration_cast<milliseconds>(Clock::now() - sent);
  std::cout << fmt::format("[ lab      ] create() took {} ms; {} of {} answers in {} ms\n",
                           create_time.count(), answers.size(), expected.size(),
                           receive_time.count());

  std::vector<std::string> unexpected;
  for (const Datagram& answer : answers) {
    auto device = expected.find(answer.source);
    if (device != expected.end() && device->second == answer.payload) {
      // Erasing a device once it has answered makes a second answer from it count as unexpected. A
      // wrong payload leaves its device in expected, so it shows in both checks.
      expected.erase(device);
    } else {
      unexpected.push_back(answer.source);
    }
  }
  // The message is evaluated only when the check fails, so begin() here and front() below are not
  // used on empty containers.
  EXPECT_TRUE(expected.empty()) << expected.size() << " devices did not answer, the first "
                                << expected.begin()->first;
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " unexpected answers, the first from "
                                  << unexpected.front();
}

}  // namespace
}  // namespace pellory::lab
