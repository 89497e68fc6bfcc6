#include "main/http_server.hpp"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/ascii.hpp"
#include "common/os_error.hpp"
#include "main/answer_writing.hpp"
#include "main/request_framing.hpp"

namespace pellory {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr size_t MAX_CONNECTIONS = 64;
// Cookies of every other web app on localhost arrive here too.
constexpr std::uint32_t HEADER_LIMIT = 32 * 1024;
constexpr std::uint64_t BODY_LIMIT = 64 * 1024;
constexpr auto SILENCE_TIMEOUT = 10s;
constexpr auto ACCEPT_RETRY_DELAY = 100ms;
constexpr auto LINGER_TIMEOUT = 2s;
constexpr size_t PIPELINE_LIMIT = 8;
// Empty lines skipped before a request line, as some clients send one after
// a request's body.
constexpr unsigned EMPTY_LINE_LIMIT = 2;
constexpr size_t READ_SIZE = 64 * 1024;
// Room for the largest served file (121 KB) with its head, so that the main
// thread hands a whole answer to the system and goes on to the next request
// instead of waiting for the client to read. The system doubles it for its
// bookkeeping and caps it at net.core.wmem_max, 208 KiB by default.
constexpr int SEND_BUFFER_SIZE = 208 * 1024;
// Waking a sleeping thread costs far more than a short spin, most of all in
// virtual machines whose idle CPUs halt at once; so the main thread keeps
// polling for a moment after its last request before it blocks. The moment
// covers a browser taking in the largest file (121 KB) and asking for the
// next one, so that a page load does not put the thread to sleep per file.
constexpr auto SPIN_TIME = 150us;
// How long the main thread may be busy with a request before the server's
// own thread takes over the reading. Short requests are over long before,
// so that thread wakes at most this often, not once per request.
constexpr auto HANDOVER_TIME = 5ms;

using Parser = http::request_parser<http::string_body>;

}  // namespace

//------------------------------------------------------------------------------

// The connections are served by one thread at a time, the one that holds
// io_owner: the main thread while it waits for a request, so that reading a
// request and answering it need no second thread; the server's own thread
// once the main thread has been away for HANDOVER_TIME (at start-up, during
// a remote update), so that requests are still accepted and queued.
struct HttpServer::State {
  asio::io_context io{1};
  // Keeps run_one blocking rather than returning at once should every
  // operation end.
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
  asio::ip::tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  size_t open_connections = 0;  // touched with io_owner held
  bool accept_paused = false;

  std::mutex queue_mutex;
  std::deque<std::expected<HttpRequest, std::string>> queue;
  std::atomic<size_t> queued{0};

  std::mutex io_owner;
  std::atomic<bool> main_wants_io{false};

  std::mutex away_mutex;
  std::condition_variable away_changed;
  bool main_away = true;  // the main thread is not inside next_request
  Clock::time_point away_since{};  // long ago: the server's thread serves from the start
  bool helper_idle = false;  // the server's thread waits for the main thread to leave
  bool stopping = false;

  std::thread thread;

  void push(std::expected<HttpRequest, std::string> item) {
    std::lock_guard lock{queue_mutex};
    queue.push_back(std::move(item));
    queued.fetch_add(1, std::memory_order_release);
  }

  std::optional<std::expected<HttpRequest, std::string>> pop() {
    if (queued.load(std::memory_order_acquire) == 0) return std::nullopt;
    std::lock_guard lock{queue_mutex};
    auto item = std::move(queue.front());
    queue.pop_front();
    queued.fetch_sub(1, std::memory_order_relaxed);
    return item;
  }

  // The server's thread.
  void run() {
    while (main_away_long()) {
      std::lock_guard own{io_owner};
      while (!main_wants_io.load(std::memory_order_acquire) && io.run_one() > 0) {
      }
    }
  }

  // Waits until the main thread has been away from next_request for
  // HANDOVER_TIME; false once the server stops.
  bool main_away_long() {
    std::unique_lock lock{away_mutex};
    while (!stopping) {
      if (!main_away) {
        helper_idle = true;
        away_changed.wait(lock);
        helper_idle = false;
        continue;
      }
      auto due = away_since + HANDOVER_TIME;
      if (Clock::now() >= due) return true;
      away_changed.wait_until(lock, due);
    }
    return false;
  }

  // The main thread, on entering next_request.
  void take_io() {
    {
      std::lock_guard lock{away_mutex};
      main_away = false;
    }
    main_wants_io.store(true, std::memory_order_release);
    if (!io_owner.try_lock()) {
      // The server's thread serves: wake it from its wait so that it lets go.
      asio::post(io, [] {});
      io_owner.lock();
    }
    main_wants_io.store(false, std::memory_order_relaxed);
  }

  // The main thread, on leaving next_request.
  void give_io() {
    io_owner.unlock();
    bool wake;
    {
      std::lock_guard lock{away_mutex};
      main_away = true;
      away_since = Clock::now();
      wake = helper_idle;
    }
    if (wake) away_changed.notify_one();
  }

  void accept_next();
  void accept_ready();
  void connection_closed();
};

// One client connection. It reads the next request while the main thread
// answers the previous ones, up to PIPELINE_LIMIT unanswered; the main thread
// answers in queue order, so answers keep the order of their requests. The
// socket is closed only while no request of it is unanswered, so the main
// thread never writes to a number that a newer connection has taken.
struct Connection : std::enable_shared_from_this<Connection> {
  HttpServer::State& server;
  asio::ip::tcp::socket socket;
  asio::steady_timer silence;
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
  unsigned empty_lines = 0;  // skipped before this request's line
  size_t head_searched = 0;  // buffered bytes known to hold no end of the head
  bool closing = false;  // the last answer is out
  Clock::time_point read_since;  // when the reading of the current request began
  bool silence_waiting = false;
  bool closed = false;

  // Shared with respond(), which runs without io_owner.
  std::mutex mutex;
  size_t unanswered = 0;
  bool reading = false;         // a read is under way or about to start
  bool read_ended = false;      // no further request will be read
  bool write_failed = false;
  unsigned deferred_status = 0;  // error answer due once the queued ones are out
  Clock::time_point last_answer = Clock::now();

  Connection(HttpServer::State& server, asio::ip::tcp::socket socket)
      : server(server), socket(std::move(socket)), silence(server.io) {}

  //--- with io_owner held

  void read_request() {
    parser.emplace();
    parser->header_limit(HEADER_LIMIT);
    parser->body_limit(BODY_LIMIT);
    empty_lines = 0;
    head_searched = 0;
    read_since = Clock::now();
    // A wait that is already under way sees read_since when it ends; setting
    // the timer anew for each request would cost a system call per request.
    if (!silence_waiting) watch_silence(SILENCE_TIMEOUT);
    read_head();
  }

  // The parser gets the head only once all of it is buffered, so that its
  // raw bytes can be checked first: the parser joins folded lines without a
  // trace, and it refuses the empty lines that may come before a request.
  void read_head() {
    std::string_view bytes = buffered();
    for (; empty_lines < EMPTY_LINE_LIMIT && bytes.starts_with("\r\n"); ++empty_lines) {
      buffer.consume(2);
      bytes = buffered();
    }
    if (empty_lines < EMPTY_LINE_LIMIT && bytes == "\r") return read_more();
    // The end of the head must come within the limit.
    size_t end = bytes.substr(0, HEADER_LIMIT).find("\r\n\r\n", head_searched);
    if (end == std::string_view::npos) {
      if (bytes.size() >= HEADER_LIMIT) return refuse(431);
      head_searched = bytes.size() - std::min<size_t>(bytes.size(), 3);
      return read_more();
    }
    if (has_folded_line(bytes.substr(0, end + 2))) return refuse(400);
    error_code ec;
    buffer.consume(parser->put(buffer.data(), ec));
    if (ec) return read_failed(ec);
    header_read();
  }

  std::string_view buffered() const {
    return {static_cast<const char*>(buffer.data().data()), buffer.size()};
  }

  void read_more() {
    socket.async_read_some(buffer.prepare(beast::read_size(buffer, READ_SIZE)),
                           [self = shared_from_this()](error_code ec, size_t size) {
                             self->buffer.commit(size);
                             if (ec) return self->read_failed(ec);
                             self->read_head();
                           });
  }

  void header_read() {
    const auto& header = parser->get();
    std::vector<std::string_view> transfer_encodings;
    for (const auto& field : header) {
      if (field.name() == http::field::transfer_encoding)
        transfer_encodings.push_back(field.value());
    }
    if (unsigned status = transfer_encoding_refusal(
            transfer_encodings, header.count(http::field::content_length) > 0, header.version()))
      return refuse(status);
    if (header.version() == 11 && beast::iequals(header[http::field::expect], "100-continue") &&
        !parser->is_done()) {
      // Beast never sends the interim answer itself; the client waits for it.
      // Nothing is unanswered while a body is awaited, so nobody else writes.
      if (unanswered_now() == 0) {
        auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
        http::async_write(socket, *interim, [self = shared_from_this(), interim](error_code ec, size_t) {
          if (ec) return self->read_failed(ec);
          self->read_body();
        });
        return;
      }
    }
    read_body();
  }

  // A request without a body goes to the queue at once, not through a read
  // that would only post its completion: that round through the reactor
  // costs a system call per request.
  void read_body() {
    if (parser->is_done()) return queue_request();
    http::async_read(socket, buffer, *parser, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->read_failed(ec);
      self->queue_request();
    });
  }

  void queue_request() {
    auto message = parser->release();
    parser.reset();
    HttpRequest request{std::string(message.method_string()), std::string(message.target()), {},
                        std::move(message.body()), message.version(), message.keep_alive(),
                        AnswerHandle{shared_from_this()}};
    for (const auto& field : message)
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    bool go_on;
    {
      std::lock_guard lock{mutex};
      ++unanswered;
      read_ended = !request.keep_alive;
      go_on = request.keep_alive && unanswered < PIPELINE_LIMIT;
      reading = go_on;
    }
    server.push(std::move(request));
    if (go_on) read_request();
  }

  size_t unanswered_now() {
    std::lock_guard lock{mutex};
    return unanswered;
  }

  // A silent client is dropped, but not while its requests wait for answers,
  // and only after SILENCE_TIMEOUT since the last answer and since the start
  // of the request being read. While closing, the time-out ends the
  // connection at once.
  void watch_silence(Clock::duration timeout) {
    silence.expires_after(timeout);
    silence_waiting = true;
    silence.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      self->silence_waiting = false;
      if (self->closing) return self->close();
      Clock::duration left;
      {
        std::lock_guard lock{self->mutex};
        left = self->unanswered > 0
                   ? SILENCE_TIMEOUT
                   : std::max(self->last_answer, self->read_since) + SILENCE_TIMEOUT - Clock::now();
      }
      if (left > 0s) return self->watch_silence(left);
      self->close();
    });
  }

  // The request could not be read: a malformed one gets its error status,
  // a connection that went silent or away is just closed.
  void read_failed(error_code ec) { refuse(error_status(ec)); }

  // Reads no further request from the connection: once the answers to its
  // earlier requests are out, answers status (nothing when 0) and closes.
  void refuse(unsigned status) {
    if (closed) return;
    {
      std::lock_guard lock{mutex};
      reading = false;
      read_ended = true;
      if (unanswered > 0) {
        deferred_status = status;
        return;
      }
    }
    finish(status);
  }

  static unsigned error_status(error_code ec) {
    if (ec == http::error::body_limit) return 413;
    if (ec == http::error::header_limit) return 431;
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return 400;
    return 0;
  }

  void finish(unsigned status) {
    if (closed) return;
    bool failed;
    {
      std::lock_guard lock{mutex};
      failed = write_failed;
      status = status ? status : deferred_status;
    }
    if (failed) return close();
    if (status == 0) return close_after_peer();
    closing = true;
    auto head = std::make_shared<std::string>(answer_head(empty_answer(status), 11, false));
    watch_silence(WRITE_TIMEOUT);
    asio::async_write(socket, asio::buffer(*head), [self = shared_from_this(), head](error_code ec, size_t) {
      if (ec) return self->close();
      self->close_after_peer();
    });
  }

  // Told by the main thread after a failed write: stop reading, close when
  // the queued requests are through.
  void stop() {
    if (closed) return;
    bool now;
    {
      std::lock_guard lock{mutex};
      reading = false;
      read_ended = true;
      now = unanswered == 0;
    }
    error_code ignored;
    socket.cancel(ignored);
    if (now) close();
  }

  // Closing with unread bytes from the client makes the system send a reset,
  // which can destroy the answer before the client has read it. So stop
  // sending, read until the client closes too (or for a short while), then close.
  void close_after_peer() {
    closing = true;
    error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    watch_silence(LINGER_TIMEOUT);
    drain();
  }

  void drain() {
    buffer.clear();
    socket.async_read_some(buffer.prepare(4096), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  void close() {
    if (closed) return;
    closed = true;
    error_code ignored;
    silence.cancel();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    server.connection_closed();
  }

  //--- respond()

  // What the connection must do after an answer was written, if anything.
  enum class After { Nothing, Resume, Finish, Stop };

  After answered(bool written) {
    std::lock_guard lock{mutex};
    --unanswered;
    last_answer = Clock::now();
    if (!written && !write_failed) {
      write_failed = true;
      return After::Stop;
    }
    if (read_ended) return unanswered == 0 ? After::Finish : After::Nothing;
    if (!reading && unanswered < PIPELINE_LIMIT) {
      reading = true;
      return After::Resume;
    }
    return After::Nothing;
  }

  bool failed_before() {
    std::lock_guard lock{mutex};
    return write_failed;
  }
};

//------------------------------------------------------------------------------

void HttpServer::State::accept_next() {
  if (open_connections >= MAX_CONNECTIONS) {
    accept_paused = true;  // further clients wait in the listen backlog
    return;
  }
  acceptor.async_wait(asio::socket_base::wait_read, [this](error_code ec) {
    if (!ec) accept_ready();
  });
}

void HttpServer::State::accept_ready() {
  // Asio's accept does not set close-on-exec; a socket inherited by the URL
  // opener's browser would outlive the connection.
  int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return accept_next();
    // Running out of descriptors or a connection aborted in the backlog is
    // passing: report it, then accept again a little later.
    push(std::unexpected(os_error_text(errno)));
    accept_retry.expires_after(ACCEPT_RETRY_DELAY);
    accept_retry.async_wait([this](error_code ec) {
      if (!ec) accept_next();
    });
    return;
  }
  error_code ec;
  asio::ip::tcp::socket socket{io};
  socket.assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return accept_next();
  }
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::send_buffer_size(SEND_BUFFER_SIZE), ec);
  ++open_connections;
  std::make_shared<Connection>(*this, std::move(socket))->read_request();
  accept_next();
}

void HttpServer::State::connection_closed() {
  --open_connections;
  if (accept_paused) {
    accept_paused = false;
    accept_next();
  }
}

//------------------------------------------------------------------------------

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::start(int listening_socket) {
  auto state = std::make_unique<State>();
  error_code ec;
  state->acceptor.assign(asio::ip::tcp::v4(), listening_socket, ec);
  if (ec) {
    ::close(listening_socket);
    return std::unexpected("failed to start the server: " + ec.message());
  }
  state->acceptor.non_blocking(true, ec);
  state->accept_next();
  try {
    state->thread = std::thread([raw = state.get()] { raw->run(); });
  } catch (const std::system_error& error) {
    return std::unexpected("failed to spawn thread: " + os_error_text(error.code().value()));
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock{state_->away_mutex};
    state_->stopping = true;
  }
  state_->away_changed.notify_one();
  state_->io.stop();
  state_->thread.join();
  // Queued requests hold their connections, whose sockets need the
  // io_context: release them before it goes.
  state_->queue.clear();
}

std::expected<std::optional<HttpRequest>, std::string> HttpServer::next_request(
    Clock::time_point deadline) {
  // Requests read while this thread was away are given at once.
  auto item = state_->pop();
  if (!item) {
    state_->take_io();
    auto waiting = [&] { return state_->queued.load(std::memory_order_relaxed) == 0; };
    for (auto until = std::min(deadline, Clock::now() + SPIN_TIME); waiting() && Clock::now() < until;)
      state_->io.poll();
    while (waiting() && Clock::now() < deadline) state_->io.run_one_until(deadline);
    item = state_->pop();
    state_->give_io();
  }
  if (!item) return std::optional<HttpRequest>{};
  if (!*item) return std::unexpected(std::move(item->error()));
  return std::optional<HttpRequest>{std::move(**item)};
}

std::expected<void, std::string> HttpServer::respond(HttpRequest&& request,
                                                     const HttpAnswer& answer) {
  auto connection = std::move(request.answer_handle.connection_);
  if (!connection)
    return std::unexpected(std::string("the request has no connection to answer on"));
  // Written straight to the socket, without io_owner: the connection writes
  // to it only while no answer is due, so the two never write at once.
  auto result = connection->failed_before()
                    ? std::unexpected(std::string("connection closed after an earlier error"))
                    : write_answer(connection->socket.native_handle(), answer, request.version,
                                   request.keep_alive);
  switch (connection->answered(result.has_value())) {
    case Connection::After::Nothing: break;
    case Connection::After::Resume: asio::post(state_->io, [connection] { connection->read_request(); }); break;
    case Connection::After::Finish: asio::post(state_->io, [connection] { connection->finish(0); }); break;
    case Connection::After::Stop: asio::post(state_->io, [connection] { connection->stop(); }); break;
  }
  return result;
}

std::vector<std::string_view> header_values(const HttpRequest& request, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [field, value] : request.headers)
    if (ascii_iequals(field, name)) values.push_back(value);
  return values;
}

}  // namespace pellory
