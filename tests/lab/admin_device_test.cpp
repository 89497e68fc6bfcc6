/*
 * Drives an AdminDevice over real TCP connections and compares what it records and writes byte for
 * byte. The fixture moves the test into a fresh network namespace and builds a lab there; start
 * then puts a device on the lab host, and connect_to_device, send_all and receive act as a raw
 * client, with no HTTP library to smooth over odd bytes. The tests cover keep-alive and recording,
 * the answer modes, stopping and restarting, and failed starts. ARRIVAL bounds the waits for
 * things that must happen, while QUIET measures silence.
 */
#include "lab/admin_device.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fmt/format.h>
#include <string>
#include <utility>
#include <vector>

#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "lab/lab.hpp"

namespace pellory::lab {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Mode = AdminAnswer::Mode;

constexpr const char* TOOL = "198.18.1.1";
constexpr const char* DEVICE = "198.18.1.10";
// A bound on what must happen; reaching it fails the test instead of hanging it.
constexpr milliseconds ARRIVAL{5000};
// How long a connection that must stay quiet and open is watched.
constexpr milliseconds QUIET{300};

// A TCP connection from the tool's namespace to the device's port 80, or the
// errno of the failed connect.
std::expected<UniqueFd, int> connect_to_device() {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(errno);
  // Bounds the blocking connect and sends.
  timeval bound{ARRIVAL.count() / 1000, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_in device{};
  device.sin_family = AF_INET;
  device.sin_port = htons(80);
  inet_pton(AF_INET, DEVICE, &device.sin_addr);
  // errno is copied into the result before fd closes its socket on the way out, so the close
  // cannot change it.
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&device), sizeof device) != 0)
    return std::unexpected(errno);
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns
    // a connection closed by the device into an EPIPE error; without it SIGPIPE would end the
    // whole test process.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      ADD_FAILURE() << "send: " << os_error_text(errno);
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Received {
  std::string bytes;
  bool closed = false;  // the device ended the connection
};

// Reads until `want` bytes have come, the device has closed, or `timeout` is over.
Received receive(int fd, std::size_t want, milliseconds timeout) {
  // A want of 0 returns at once with nothing read; SIZE_MAX reads until the device closes or time
  // runs out.
  Received received;
  const Clock::time_point end = Clock::now() + timeout;
  std::vector<char> buffer(1 << 16);
  while (received.bytes.size() < want) {
    auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    pollfd readable{fd, POLLIN, 0};
    // The cast drops fractions: with 2.7 ms to go, left is 2, and the added 1 makes poll sleep
    // past the end instead of waking early.
    if (left <= 0 || poll(&readable, 1, static_cast<int>(left) + 1) <= 0) break;
    // Never takes more than asked for, so surplus bytes stay in the socket for a later call to
    // find.
    std::size_t room = std::min(buffer.size(), want - received.bytes.size());
    // poll can report a socket readable that then has nothing to give; MSG_DONTWAIT makes that an
    // EAGAIN and another round, not a block without limit.
    ssize_t n = recv(fd, buffer.data(), room, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      if (n < 0) ADD_FAILURE() << "recv: " << os_error_text(errno);
      received.closed = true;
      break;
    }
    received.bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return received;
}

std::vector<std::pair<std::string, std::string>> pairs(const std::vector<AdminHeader>& headers) {
  std::vector<std::pair<std::string, std::string>> result;
  for (const AdminHeader& header : headers) result.emplace_back(header.name, header.value);
  return result;
}

std::string every_byte() {
  std::string bytes;
  for (int byte = 0; byte < 256; ++byte) bytes += static_cast<char>(byte);
  return bytes;
}

AdminAnswer redirect(Mode mode) {
  return {302, "Found", {{"Location", "/admin/login?failed"}, {"Set-Cookie", "s=1; Path=/"}},
          "hello", mode};
}

// Must match redirect field by field. The length is that of "hello", 5, in each mode that writes a
// head, as answer_bytes announces the whole body even when it leaves some out.
const std::string REDIRECT_HEAD =
    "HTTP/1.1 302 Found\r\n"
    "Location: /admin/login?failed\r\n"
    "Set-Cookie: s=1; Path=/\r\n"
    "Content-Length: 5\r\n"
    "\r\n";

// Each test runs in a namespace of its own with a lab of one device.
class AdminDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root: the device listens inside a lab namespace, and the lab "
                      "creates network namespaces, veth links and bridges";
    // Moves only the calling thread, which is also the one that makes the client sockets. It comes
    // before Lab::create so that the lab is built from the new namespace, not the machine's own.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET): " << os_error_text(errno);
    std::expected<void, std::string> loopback = run_ip({"link", "set", "lo", "up"});
    ASSERT_TRUE(loopback) << loopback.error();
    std::expected<std::unique_ptr<Lab>, std::string> lab =
        Lab::create({{TOOL, 24, {{pellory_device(DEVICE, "admin")}}}});
    ASSERT_TRUE(lab) << "Lab::create: " << lab.error();
    lab_ = std::move(*lab);
  }

  // On failure the test is marked failed and null comes back, so callers must assert the device
  // before use.
  std::unique_ptr<AdminDevice> start(AdminScript script) {
    std::expected<std::unique_ptr<AdminDevice>, std::string> device =
        AdminDevice::start(lab_->device_host_process(0, 0), DEVICE, std::move(script));
    if (!device) {
      ADD_FAILURE() << "AdminDevice::start: " << device.error();
      return nullptr;
    }
    return std::move(*device);
  }

  // Outlives the devices, which are locals of the test bodies, so a device stops before its lab
  // goes.
  std::unique_ptr<Lab> lab_;
};

TEST_F(AdminDeviceTest, RecordsTheRequestsOfAKeepAliveConnectionAsSent) {
  // Every byte value, and more than Beast takes by default.
  std::string upload;
  // 3 MiB of the values 0 to 250 over and over. As 251 does not divide a power of two, a lost or
  // repeated 64 KiB block would shift the pattern and show.
  for (std::size_t i = 0; i < (3u << 20); ++i) upload += static_cast<char>(i % 251);
  std::unique_ptr<AdminDevice> device = start([](const AdminRequest& request) {
    return AdminAnswer{200, "OK", {}, request.method + " " + request.target};
  });
  ASSERT_TRUE(device);

  const std::string get =
      "GET /admin/settings/check_updates?a=%41&b HTTP/1.1\r\n"
      "Host: 198.18.1.10\r\n"
      "user-agent: pellory-connect\r\n"
      "Cookie: a=1\r\n"
      "COOKIE: b=2\r\n"
      "\r\n";
  // A client that asks for "100 Continue" and sends the body at once must
  // see no interim answer before the real one.
  const std::string post = fmt::format(
                               "POST /admin/login HTTP/1.1\r\n"
                               "Host: 198.18.1.10\r\n"
                               "Content-Length: {}\r\n"
                               "Expect: 100-continue\r\n"
                               "\r\n",
                               upload.size()) +
                           upload;
  const std::string answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 41\r\n\r\nGET /admin/settings/check_updates?a=%41&b",
      "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\nPOST /admin/login",
  };
  std::expected<UniqueFd, int> client = connect_to_device();
  ASSERT_TRUE(client) << "connect: " << os_error_text(client.error());
  // One request after the other's answer, as the tool's client does it.
  const std::string* requests[] = {&get, &post};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The whole upload is sent before anything is read. That works because the device writes
    // nothing until it has read the full request.
    send_all(client->get(), *requests[i]);
    // Asks for exactly the expected size, so an interim answer would push its own bytes into the
    // comparison.
    EXPECT_EQ(receive(client->get(), answers[i].size(), ARRIVAL).bytes, answers[i]);
  }
  EXPECT_EQ(device->connections(), 1u);

  // No wait is needed: a request is recorded before its answer is written, and both answers were
  // read above.
  const std::vector<AdminRequest> recorded = device->requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].method, "GET");
  EXPECT_EQ(recorded[0].target, "/admin/settings/check_updates?a=%41&b");
  const std::vector<std::pair<std::string, std::string>> get_headers = {
      {"Host", "198.18.1.10"}, {"user-agent", "pellory-connect"}, {"Cookie", "a=1"},
      {"COOKIE", "b=2"}};
  EXPECT_EQ(pairs(recorded[0].headers), get_headers);
  EXPECT_EQ(recorded[0].header("cookie"), "a=1");
  EXPECT_EQ(recorded[0].header("User-Agent"), "pellory-connect");
  EXPECT_EQ(recorded[0].header("Content-Length"), std::nullopt);
  EXPECT_EQ(recorded[0].body, "");

  EXPECT_EQ(recorded[1].method, "POST");
  EXPECT_EQ(recorded[1].target, "/admin/login");
  EXPECT_EQ(recorded[1].header("content-length"), std::to_string(upload.size()));
  EXPECT_EQ(recorded[1].header("expect"), "100-continue");
  // Not EXPECT_EQ: a mismatch would print megabytes.
  EXPECT_TRUE(recorded[1].body == upload) << "a body of " << recorded[1].body.size()
                                          << " bytes, not the " << upload.size() << " sent";
}

TEST_F(AdminDeviceTest, WritesEachKindOfAnswerByteForByte) {
  // The empty reason still leaves the space after 599. Location holds raw CR, LF and NUL bytes,
  // which answer_bytes copies unchanged.
  AdminAnswer odd{599, "", {{"Location", every_byte()}, {"x-EMPTY", ""}}, ""};
  struct Case {
    const char* name;
    AdminAnswer answer;
    const char* version;     // of the request
    const char* connection;  // the request's Connection header, if any
    std::string bytes;       // all the client gets
    bool closed;             // whether the device then closes the connection
  };
  // HeadersOnly stays open even against "Connection: close", because written holds the connection
  // without looking at keep_alive; BrokenBody closes even a kept-alive one, after 4 of the 5 bytes
  // announced.
  const Case cases[] = {
      {"full", redirect(Mode::Full), "1.1", nullptr, REDIRECT_HEAD + "hello", false},
      {"full, any bytes", odd, "1.1", "keep-alive",
       "HTTP/1.1 599 \r\nLocation: " + every_byte() + "\r\nx-EMPTY: \r\nContent-Length: 0\r\n\r\n",
       false},
      {"full, client closes", redirect(Mode::Full), "1.1", "close", REDIRECT_HEAD + "hello", true},
      {"full, HTTP/1.0", redirect(Mode::Full), "1.0", nullptr, REDIRECT_HEAD + "hello", true},
      {"silent", redirect(Mode::Silent), "1.1", nullptr, "", false},
      {"headers only, even to close", redirect(Mode::HeadersOnly), "1.1", "close", REDIRECT_HEAD,
       false},
      {"broken body", redirect(Mode::BrokenBody), "1.1", nullptr, REDIRECT_HEAD + "hell", true},
  };
  // The target names the case to answer.
  std::unique_ptr<AdminDevice> device = start([&cases](const AdminRequest& request) {
    // Strips the slash, so /4 picks the silent case. This runs on the server's thread and reads
    // cases by reference; the array is declared before the device and so outlives it.
    return cases[std::stoul(request.target.substr(1))].answer;
  });
  ASSERT_TRUE(device);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::expected<UniqueFd, int> client = connect_to_device();
    ASSERT_TRUE(client) << "connect: " << os_error_text(client.error());
    std::string request = fmt::format("GET /{} HTTP/{}\r\nHost: {}\r\n", i, c.version, DEVICE);
    if (c.connection) request += fmt::format("Connection: {}\r\n", c.connection);
    send_all(client->get(), request + "\r\n");
    // The silent case expects 0 bytes, so receive returns at once; only this wait ensures that the
    // device has read the request before the quiet period starts. The count is cumulative over the
    // cases.
    ASSERT_TRUE(device->wait_for_requests(i + 1, ARRIVAL));

    Received answer = receive(client->get(), c.bytes.size(), ARRIVAL);
    EXPECT_EQ(answer.bytes, c.bytes);
    // Catches surplus bytes and the end of the connection. A closing case returns as soon as the
    // end arrives; each of the four open ones takes the full 300 ms.
    Received rest = receive(client->get(), SIZE_MAX, c.closed ? ARRIVAL : QUIET);
    EXPECT_EQ(rest.bytes, "");
    EXPECT_EQ(rest.closed, c.closed);
  }
}

TEST_F(AdminDeviceTest, StoppingClosesEveryConnectionAndFreesThePort) {
  auto script = [](const AdminRequest& request) {
    AdminAnswer answer = redirect(Mode::Full);
    if (request.target == "/silent") answer.mode = Mode::Silent;
    if (request.target == "/headers") answer.mode = Mode::HeadersOnly;
    return answer;
  };
  std::unique_ptr<AdminDevice> device = start(script);
  ASSERT_TRUE(device);
  // A connection waiting for its next request, and the two kinds the
  // device holds open without reading.
  struct Case {
    const char* target;
    std::string answer;
  };
  const Case cases[] = {
      {"/idle", REDIRECT_HEAD + "hello"},
      {"/silent", ""},
      {"/headers", REDIRECT_HEAD},
  };
  std::vector<UniqueFd> clients;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::expected<UniqueFd, int> client = connect_to_device();
    ASSERT_TRUE(client) << "connect: " << os_error_text(client.error());
    send_all(client->get(), fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", c.target, DEVICE));
    ASSERT_TRUE(device->wait_for_requests(clients.size() + 1, ARRIVAL));
    EXPECT_EQ(receive(client->get(), c.answer.size(), ARRIVAL).bytes, c.answer);
    clients.push_back(std::move(*client));
  }

  // The destructor joins the server's thread and then drops its state, so the sockets are closed
  // by the time this returns.
  device.reset();
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(cases[i].target);
    Received rest = receive(clients[i].get(), SIZE_MAX, ARRIVAL);
    EXPECT_EQ(rest.bytes, "");
    EXPECT_TRUE(rest.closed);
  }
  std::expected<UniqueFd, int> refused = connect_to_device();
  ASSERT_FALSE(refused) << "a connection after the device stopped";
  // The lab host still has the address but no listener, so the kernel refuses rather than letting
  // the connect time out.
  EXPECT_EQ(refused.error(), ECONNREFUSED) << os_error_text(refused.error());

  // The closed connections still hold the port, as after a device's reboot;
  // a new device takes it at once.
  device = start(script);
  // Without SO_REUSEADDR on the device's sockets, bind would fail here and start would return
  // null.
  ASSERT_TRUE(device);
  std::expected<UniqueFd, int> client = connect_to_device();
  ASSERT_TRUE(client) << "connect: " << os_error_text(client.error());
  send_all(client->get(), fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n\r\n", DEVICE));
  EXPECT_EQ(receive(client->get(), REDIRECT_HEAD.size() + 5, ARRIVAL).bytes,
            REDIRECT_HEAD + "hello");
}

TEST_F(AdminDeviceTest, StartFailsWithTheSystemsReason) {
  auto script = [](const AdminRequest&) { return AdminAnswer{}; };
  // Holds port 80 for the "port taken" case; SO_REUSEADDR does not admit a second listener beside
  // it.
  std::unique_ptr<AdminDevice> running = start(script);
  ASSERT_TRUE(running);
  const pid_t device_host = lab_->device_host_process(0, 0);
  struct Case {
    const char* name;
    pid_t holder;
    const char* address;
    const char* reason;  // part of the error
  };
  const Case cases[] = {
      {"port taken", device_host, DEVICE, "Address already in use"},
      {"the tool's address", device_host, TOOL, "Cannot assign requested address"},
      {"no such process", INT_MAX, DEVICE, "No such file or directory"},
      // Taken as the calling thread, the tool's namespace, where TOOL exists.
      {"process 0", 0, TOOL, "no process"},
      // Left unparsed, the address would be 0.0.0.0.
      {"not an address", device_host, "198.18.1", "not a dotted decimal address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<std::unique_ptr<AdminDevice>, std::string> device =
        AdminDevice::start(c.holder, c.address, script);
    // error() may be read only when there is no value, hence the assert.
    ASSERT_FALSE(device);
    EXPECT_NE(device.error().find(c.reason), std::string::npos) << device.error();
  }
}

}  // namespace
}  // namespace pellory::lab
