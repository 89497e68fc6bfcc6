#include "lab/admin_device.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/ascii.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "lab/namespace_process.hpp"

namespace pellory::lab {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Mode = AdminAnswer::Mode;

namespace {

constexpr std::uint16_t ADMIN_PORT = 80;
// Room for any upload a test makes; Beast's own default stops at 1 MiB.
constexpr std::uint64_t BODY_LIMIT = 64 * 1024 * 1024;
// Far above Beast's 8 KiB, so that a client may follow a hostile device's long URLs.
constexpr std::uint32_t HEADER_LIMIT = 1024 * 1024;

std::string last_error(std::string_view what) {
  return fmt::format("{}: {}", what, os_error_text(errno));
}

// std::thread reports a refused thread by throwing; here it is a failure like any other.
template <class Function>
std::expected<std::thread, std::string> spawn(Function function) {
  try {
    return std::thread(std::move(function));
  } catch (const std::system_error& error) {
    return std::unexpected(
        fmt::format("cannot start a thread: {}", os_error_text(error.code().value())));
  }
}

// Runs on a thread of its own, because setns moves the calling thread for
// good; the socket stays in the namespace it was made in after the thread ends.
std::expected<int, std::string> listen_in(int netns_fd, const sockaddr_in& local,
                                          std::string_view address) {
  if (setns(netns_fd, CLONE_NEWNET) != 0) return std::unexpected(last_error("setns"));
  // Non-blocking for accept4 after each readiness, close-on-exec for the
  // reason given at accept4.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error("socket"));
  auto fail = [fd](std::string_view what) {
    std::string error = last_error(what);
    close(fd);
    return std::unexpected(std::move(error));
  };
  int on = 1;
  // A device started again on the same address, as after a reboot, would
  // otherwise find its predecessor's closed connections in TIME_WAIT.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail("SO_REUSEADDR");
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return fail(fmt::format("bind {}:{}", address, ADMIN_PORT));
  if (listen(fd, SOMAXCONN) != 0) return fail("listen");
  return fd;
}

std::expected<int, std::string> listen_in_namespace_of(pid_t holder, const std::string& address) {
  // Process 0 would be taken as the calling thread, that is the tool's namespace.
  if (holder <= 0) return std::unexpected(fmt::format("{} is no process", holder));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(ADMIN_PORT);
  if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1)
    return std::unexpected(fmt::format("{:?} is not a dotted decimal address", address));
  std::expected<int, std::string> netns = open_network_namespace(holder);
  if (!netns) return std::unexpected(netns.error());
  UniqueFd netns_fd(*netns);

  std::expected<int, std::string> listening;
  std::expected<std::thread, std::string> thread =
      spawn([&] { listening = listen_in(netns_fd.get(), local, address); });
  if (!thread) return std::unexpected(thread.error());
  thread->join();
  return listening;
}

AdminRequest to_request(http::request<http::string_body> message) {
  AdminRequest request{std::string(message.method_string()), std::string(message.target()), {},
                       std::move(message.body())};
  for (const auto& field : message)
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  return request;
}

// The bytes of a Full, HeadersOnly or BrokenBody answer. Content-Length
// always announces the whole body.
std::string answer_bytes(const AdminAnswer& answer) {
  std::string bytes = fmt::format("HTTP/1.1 {} {}\r\n", answer.status, answer.reason);
  for (const AdminHeader& header : answer.headers)
    bytes += fmt::format("{}: {}\r\n", header.name, header.value);
  bytes += fmt::format("Content-Length: {}\r\n\r\n", answer.body.size());
  if (answer.mode == Mode::Full) bytes += answer.body;
  if (answer.mode == Mode::BrokenBody && !answer.body.empty())
    bytes.append(answer.body, 0, answer.body.size() - 1);
  return bytes;
}

}  // namespace

void AdminTable::replace(std::map<std::string, AdminAnswer> answers) {
  std::lock_guard lock(mutex_);
  answers_ = std::move(answers);
}

AdminAnswer AdminTable::answer(const AdminRequest& request) const {
  std::lock_guard lock(mutex_);
  const auto found = answers_.find(request.target);
  if (found != answers_.end()) return found->second;
  return {.status = 404, .reason = "Not Found"};
}

std::optional<std::string> AdminRequest::header(std::string_view name) const {
  for (const AdminHeader& field : headers) {
    if (ascii_iequals(field.name, name)) return field.value;
  }
  return std::nullopt;
}

//------------------------------------------------------------------------------

struct AdminDevice::State {
  struct Connection;

  // Declared first, so it goes last: destroying it drops the operations
  // still pending, and the connections they hold close with them.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  AdminScript script;
  // Connections left open for good by a Silent or HeadersOnly answer; the
  // server's thread only.
  std::vector<std::shared_ptr<Connection>> held;
  std::atomic<std::size_t> accepted{0};

  std::mutex mutex;
  std::condition_variable recorded;
  std::vector<AdminRequest> requests;  // guarded by mutex

  std::thread thread;

  void accept_next();
  void record(const AdminRequest& request);
};

// One client connection, owned by its pending operation or by `held`; the
// socket closes when the last owner lets go.
struct AdminDevice::State::Connection : std::enable_shared_from_this<Connection> {
  State& state;
  tcp::socket socket;
  boost::beast::flat_buffer buffer;  // keeps bytes the client sent past the last request
  std::optional<http::request_parser<http::string_body>> parser;
  bool keep_alive = true;
  std::string answer;  // the bytes being written

  Connection(State& state, tcp::socket socket) : state(state), socket(std::move(socket)) {}

  void read_request() {
    parser.emplace();
    parser->body_limit(BODY_LIMIT);
    parser->header_limit(HEADER_LIMIT);
    // Beast never sends "100 Continue" of its own, so a client that waits
    // for it waits in vain, as with a device that ignores Expect.
    http::async_read(socket, buffer, *parser,
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (!ec) self->answer_request();
                     });
  }

  void answer_request() {
    keep_alive = parser->keep_alive();
    AdminRequest request = to_request(parser->release());
    state.record(request);
    const AdminAnswer scripted = state.script(request);
    if (scripted.mode == Mode::Silent) return state.held.push_back(shared_from_this());
    answer = answer_bytes(scripted);
    auto then = [self = shared_from_this(), mode = scripted.mode](error_code ec, std::size_t) {
      if (!ec) self->written(mode);
    };
    asio::async_write(socket, asio::buffer(answer), then);
  }

  // What is not held or read from again closes as this handler ends.
  void written(Mode mode) {
    if (mode == Mode::HeadersOnly) state.held.push_back(shared_from_this());
    if (mode == Mode::Full && keep_alive) read_request();
  }
};

void AdminDevice::State::accept_next() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
    if (ec) return;
    // Asio's accept leaves the descriptor open across exec: a program the
    // test starts, such as the tool itself, would keep the connection open
    // after the device has closed it.
    int fd = accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory, accepting again would only spin.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return;
      return accept_next();  // the client left before it was taken, or a spurious wake-up
    }
    tcp::socket socket{io};
    error_code assigned;
    socket.assign(tcp::v4(), fd, assigned);
    if (assigned) {
      close(fd);
      return accept_next();
    }
    ++accepted;
    std::make_shared<Connection>(*this, std::move(socket))->read_request();
    accept_next();
  });
}

void AdminDevice::State::record(const AdminRequest& request) {
  {
    std::lock_guard lock{mutex};
    requests.push_back(request);
  }
  recorded.notify_all();
}

//------------------------------------------------------------------------------

AdminDevice::AdminDevice(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<AdminDevice>, std::string> AdminDevice::start(
    pid_t namespace_holder, std::string address, AdminScript script) {
  std::expected<int, std::string> listening = listen_in_namespace_of(namespace_holder, address);
  if (!listening)
    return std::unexpected(fmt::format("admin device {}: {}", address, listening.error()));
  auto state = std::make_unique<State>();
  state->script = std::move(script);
  error_code ec;
  state->acceptor.assign(tcp::v4(), *listening, ec);
  if (ec) {
    close(*listening);
    return std::unexpected(fmt::format("admin device {}: {}", address, ec.message()));
  }
  state->accept_next();
  std::expected<std::thread, std::string> thread = spawn([raw = state.get()] { raw->io.run(); });
  if (!thread) return std::unexpected(fmt::format("admin device {}: {}", address, thread.error()));
  state->thread = std::move(*thread);
  return std::unique_ptr<AdminDevice>(new AdminDevice(std::move(state)));
}

AdminDevice::~AdminDevice() {
  state_->io.stop();
  state_->thread.join();
}

std::vector<AdminRequest> AdminDevice::requests() const {
  std::lock_guard lock{state_->mutex};
  return state_->requests;
}

std::size_t AdminDevice::connections() const { return state_->accepted.load(); }

bool AdminDevice::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock{state_->mutex};
  return state_->recorded.wait_for(lock, timeout,
                                   [&] { return state_->requests.size() >= count; });
}

}  // namespace pellory::lab
