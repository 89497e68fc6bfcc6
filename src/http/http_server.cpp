#include "http/http_server.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "common/ascii.hpp"
#include "common/os_error.hpp"
#include "http/admission.hpp"
#include "http/connection.hpp"
#include "http/server_core.hpp"

namespace pellory {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto ACCEPT_RETRY_DELAY = 100ms;

void accept_ready(ServerCore& core, ServerCore::Listener& listener);

void accept_next(ServerCore& core, ServerCore::Listener& listener) {
  listener.acceptor.async_wait(asio::socket_base::wait_read, [&core, &listener](error_code ec) {
    if (!ec) accept_ready(core, listener);
  });
}

// Closes the connection that has held the server up longest, if one
// qualifies. In a flood the grace of new silent connections ends.
bool close_one(ServerCore& core, bool flooded) {
  std::vector<ConnectionRecord> records;
  records.reserve(core.connections.size());
  for (const auto& connection : core.connections) records.push_back(connection->record());
  std::optional<std::size_t> victim = choose_victim(
      records, Clock::now(), flooded ? Clock::duration::zero() : core.limits.new_connection_grace);
  if (!victim) return false;
  (*std::next(core.connections.begin(), static_cast<std::ptrdiff_t>(*victim)))->close();
  return true;
}

// At the cap, closes connections until there is room for one more, or
// none qualifies.
void make_room(ServerCore& core) {
  while (core.connections.size() >= core.limits.max_connections &&
         close_one(core, core.connections.size() >= core.limits.flood_connections)) {
  }
}

// A new connection is always admitted, so that no crowd of clients keeps
// the browser waiting in the listen backlog.
void accept_ready(ServerCore& core, ServerCore::Listener& listener) {
  // Asio's accept does not set close-on-exec; a socket inherited by the URL
  // opener's browser would outlive the connection.
  int fd = ::accept4(listener.acceptor.native_handle(), nullptr, nullptr,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return accept_next(core, listener);
    // Running out of descriptors or a connection aborted in the backlog is
    // passing: report it, then accept again. Out of descriptors, a
    // connection goes first, as in a flood, so that the next one can come
    // in at once; otherwise the next try comes a little later.
    const int error = errno;
    core.push(std::unexpected(ServerFailure{ServerFailure::Kind::Accept, os_error_text(error)}));
    if ((error == EMFILE || error == ENFILE) && close_one(core, true))
      return accept_next(core, listener);
    listener.retry.expires_after(ACCEPT_RETRY_DELAY);
    listener.retry.async_wait([&core, &listener](error_code ec) {
      if (!ec) accept_next(core, listener);
    });
    return;
  }
  error_code ec;
  asio::ip::tcp::socket socket{core.io};
  socket.assign(listener.protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return accept_next(core, listener);
  }
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  make_room(core);
  auto connection = std::make_shared<HttpConnection>(core, std::move(socket));
  connection->start(core.connections.insert(core.connections.end(), connection));
  accept_next(core, listener);
}

// On the server's thread, when the server ends.
void stop_serving(ServerCore& core) {
  error_code ignored;
  for (ServerCore::Listener& listener : core.listeners) {
    listener.acceptor.close(ignored);
    listener.retry.cancel();
  }
  while (!core.connections.empty()) core.connections.front()->close();
}

}  // namespace

//------------------------------------------------------------------------------

void AnswerHandle::hand_over(HttpAnswer answer) {
  std::shared_ptr<ServerCore> core = std::exchange(server_, {}).lock();
  if (!core) return;
  asio::post(core->io, [connection = std::move(connection_), slot = slot_,
                        answer = std::move(answer)]() mutable {
    if (auto open = connection.lock()) open->fill(slot, std::move(answer));
  });
}

AnswerHandle& AnswerHandle::operator=(AnswerHandle&& other) noexcept {
  if (this != &other) {
    AnswerHandle dropped{std::move(*this)};
    server_ = std::exchange(other.server_, {});
    connection_ = std::exchange(other.connection_, {});
    slot_ = other.slot_;
  }
  return *this;
}

AnswerHandle::~AnswerHandle() {
  if (!server_.expired()) hand_over(empty_answer(500));
}

//------------------------------------------------------------------------------

HttpServer::HttpServer(std::shared_ptr<ServerCore> core, std::thread thread)
    : core_(std::move(core)), thread_(std::move(thread)) {}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::start(
    std::vector<int> listening_sockets, ServerLimits limits) {
  auto core = std::make_shared<ServerCore>(limits);
  std::string failure;
  for (int fd : listening_sockets) {
    // Taken over at once, so that every socket is closed on any failure.
    ServerCore::Listener& listener = core->listeners.emplace_back(core->io);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      failure = os_error_text(errno);
      ::close(fd);
      continue;
    }
    if (address.ss_family == AF_INET6) listener.protocol = asio::ip::tcp::v6();
    error_code ec;
    listener.acceptor.assign(listener.protocol, fd, ec);
    if (ec) {
      failure = ec.message();
      ::close(fd);
      continue;
    }
    listener.acceptor.non_blocking(true, ec);
  }
  if (!failure.empty()) return std::unexpected("failed to start the server: " + failure);
  for (ServerCore::Listener& listener : core->listeners) accept_next(*core, listener);
  std::thread thread;
  try {
    // The work guard keeps run() going while nothing is pending.
    thread = std::thread([io = &core->io] {
      auto keep_running = asio::make_work_guard(*io);
      io->run();
    });
  } catch (const std::system_error& error) {
    return std::unexpected("failed to spawn thread: " + os_error_text(error.code().value()));
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(core), std::move(thread)));
}

// Handlers cut short by the stop are dropped with the io_context when the
// core goes: here, or in a handle that is handing an answer over just now.
HttpServer::~HttpServer() {
  asio::post(core_->io, [core = core_.get()] {
    stop_serving(*core);
    core->io.stop();
  });
  thread_.join();
}

std::expected<std::optional<HttpRequest>, ServerFailure> HttpServer::next_request(
    Clock::time_point deadline) {
  std::unique_lock lock{core_->queue_mutex};
  if (!core_->queue_filled.wait_until(lock, deadline, [&] { return !core_->queue.empty(); }))
    return std::optional<HttpRequest>{};
  auto item = std::move(core_->queue.front());
  core_->queue.pop_front();
  lock.unlock();
  if (!item) return std::unexpected(std::move(item.error()));
  return std::optional<HttpRequest>{std::move(*item)};
}

void HttpServer::respond(HttpRequest&& request, HttpAnswer answer) {
  request.answer_handle.hand_over(std::move(answer));
}

std::vector<std::string_view> header_values(const HttpRequest& request, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [field, value] : request.headers)
    if (ascii_iequals(field, name)) values.push_back(value);
  return values;
}

}  // namespace pellory
