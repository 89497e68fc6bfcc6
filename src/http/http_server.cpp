#include "http/http_server.hpp"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/ascii.hpp"
#include "common/os_error.hpp"
#include "http/answer_writing.hpp"
#include "http/request_reader.hpp"

namespace pellory {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Cookies of every other web app on localhost arrive here too.
constexpr ReadLimits READ_LIMITS{.header_limit = 32 * 1024, .body_limit = 64 * 1024};
constexpr auto ACCEPT_RETRY_DELAY = 100ms;
// Requests of one connection read ahead of their answers.
constexpr std::size_t PIPELINE_LIMIT = 8;

// Tells a thread that waits in respond_and_wait how the writing ended. An
// answer that never gets written (its connection closed, the server
// stopped) tells it so when it is dropped.
class Written {
 public:
  std::future<std::expected<void, std::string>> future() { return promise_.get_future(); }
  void tell(std::expected<void, std::string> result) {
    if (told_) return;
    told_ = true;
    promise_.set_value(std::move(result));
  }
  ~Written() { tell(std::unexpected(std::string("the connection closed before the answer was written"))); }

 private:
  std::promise<std::expected<void, std::string>> promise_;
  bool told_ = false;
};

}  // namespace

//------------------------------------------------------------------------------

// Everything here belongs to the server's thread, except the queue, which
// the main thread reads under its mutex, and the io_context's post, which
// is how the main thread hands answers back.
struct HttpServer::State {
  explicit State(ServerLimits limits) : limits(limits) {}

  const ServerLimits limits;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
  // One listening socket, with the timer of its accept retries.
  struct Listener {
    explicit Listener(asio::io_context& io) : acceptor{io}, retry{io} {}
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer retry;
    asio::ip::tcp protocol = asio::ip::tcp::v4();
    bool paused = false;  // at the connection cap; resumed when one closes
  };
  std::list<Listener> listeners;
  std::list<HttpConnection*> connections;  // open ones, oldest first
  std::thread thread;

  std::mutex queue_mutex;
  std::condition_variable queue_filled;
  std::deque<std::expected<HttpRequest, ServerFailure>> queue;

  void push(std::expected<HttpRequest, ServerFailure> item) {
    {
      std::lock_guard lock{queue_mutex};
      queue.push_back(std::move(item));
    }
    queue_filled.notify_one();
  }

  void accept_next(Listener& listener);
  void accept_ready(Listener& listener);
  bool make_room();
  void connection_closed(std::list<HttpConnection*>::iterator place);
};

// One client connection, on the server's thread only. It reads the next
// requests while the main thread answers earlier ones, up to
// PIPELINE_LIMIT unanswered; the main thread answers in queue order, so
// answers keep the order of their requests.
struct HttpConnection : std::enable_shared_from_this<HttpConnection> {
  HttpServer::State& server;  // fixed at the start; the main thread reads it to hand answers back
  asio::ip::tcp::socket socket;
  asio::steady_timer timer;
  RequestReader reader{READ_LIMITS};
  std::list<HttpConnection*>::iterator place;

  // Version and keep-alive choice of each request handed to the main
  // thread, oldest first: its answer is framed by them.
  struct Awaited {
    unsigned version;
    bool keep_alive;
  };
  std::deque<Awaited> awaited;
  struct Writing {
    OutgoingAnswer answer;
    std::shared_ptr<Written> written;  // for respond_and_wait, else null
  };
  std::deque<Writing> outgoing;

  bool reading = false;       // a read is under way
  bool waiting_room = false;  // a wait for room in the send buffer is under way
  bool read_ended = false;    // no further request will be read
  unsigned final_status = 0;  // answered after the others, then the connection closes
  bool lingering = false;     // all is sent; waiting for the client to close
  bool closed = false;
  Clock::time_point quiet_since;   // last answer out, or start of the request being read
  Clock::time_point heard_at;      // last bytes received
  Clock::time_point writing_since;  // the first answer of outgoing began going out
  Clock::time_point lingering_since;
  bool timer_set = false;

  HttpConnection(HttpServer::State& server, asio::ip::tcp::socket socket)
      : server(server), socket(std::move(socket)), timer(server.io) {}

  void start() {
    quiet_since = heard_at = Clock::now();
    watch(quiet_since + server.limits.silence_timeout);
    read_more();
  }

  bool has_requests_in_hand() const { return !awaited.empty() || !outgoing.empty(); }

  //--- reading

  void read_more() {
    if (reading || read_ended || closed) return;
    reading = true;
    std::span<char> space = reader.space();
    socket.async_read_some(asio::buffer(space.data(), space.size()),
                           [self = shared_from_this()](error_code ec, std::size_t size) {
                             self->reading = false;
                             if (self->closed) return;
                             if (ec == asio::error::eof) {
                               self->reader.end_of_input();
                             } else if (ec) {
                               // Gone or reset: answers still due are tried,
                               // and their failure is reported.
                               return self->end_reading(0);
                             }
                             self->reader.commit(size);
                             self->heard_at = Clock::now();
                             self->take_requests();
                           });
  }

  // Takes what the buffered bytes hold, up to PIPELINE_LIMIT requests in
  // hand; reads on when they hold no whole request.
  void take_requests() {
    while (!read_ended && awaited.size() + outgoing.size() < PIPELINE_LIMIT) {
      ReadStep step = reader.next();
      switch (step.kind) {
        case ReadStep::Kind::NeedMore: return read_more();
        case ReadStep::Kind::Continue:
          // Sent only while nothing else is due here; otherwise the client
          // sends its body after a wait of its own.
          if (!has_requests_in_hand()) send({"HTTP/1.1 100 Continue\r\n\r\n", {}, 0}, nullptr);
          break;
        case ReadStep::Kind::Request: queue_request(std::move(step.request)); break;
        case ReadStep::Kind::Refuse: return end_reading(step.status);
        case ReadStep::Kind::End: return end_reading(0);
      }
    }
  }

  void queue_request(ReadRequest&& read) {
    awaited.push_back({read.version, read.keep_alive});
    if (!read.keep_alive) read_ended = true;
    quiet_since = Clock::now();
    server.push(HttpRequest{std::move(read.method), std::move(read.target),
                            std::move(read.headers), std::move(read.body),
                            AnswerHandle{shared_from_this()}});
  }

  // Reads no further request: once the answers still due are out, answers
  // status (nothing when 0) and closes.
  void end_reading(unsigned status) {
    read_ended = true;
    final_status = status;
    finish_when_done();
  }

  //--- writing

  // An answer handed back by the main thread, in the order of awaited.
  void answer(HttpAnswer answer, std::shared_ptr<Written> written) {
    if (closed || awaited.empty()) {
      if (written) written->tell(std::unexpected(std::string("connection closed after an earlier error")));
      return;
    }
    Awaited request = awaited.front();
    awaited.pop_front();
    std::string head = answer_head(answer, request.version, request.keep_alive);
    send({std::move(head), std::move(answer), 0}, std::move(written));
  }

  void send(OutgoingAnswer answer, std::shared_ptr<Written> written) {
    if (outgoing.empty()) writing_since = Clock::now();
    outgoing.push_back({std::move(answer), std::move(written)});
    watch(writing_since + server.limits.write_timeout);
    write_outgoing();
  }

  void write_outgoing() {
    while (!outgoing.empty() && !waiting_room && !closed) {
      std::expected<bool, std::string> sent = send_more(socket.native_handle(), outgoing.front().answer);
      if (!sent) return write_failure(sent.error());
      if (!*sent) {
        waiting_room = true;
        socket.async_wait(asio::socket_base::wait_write, [self = shared_from_this()](error_code ec) {
          self->waiting_room = false;
          if (ec) return;  // cancelled: the connection closed
          self->write_outgoing();
        });
        return;
      }
      if (outgoing.front().written) outgoing.front().written->tell({});
      outgoing.pop_front();
      quiet_since = writing_since = Clock::now();
    }
    if (closed || !outgoing.empty()) return;
    if (read_ended) return finish_when_done();
    take_requests();  // reading may have paused at PIPELINE_LIMIT
  }

  // Reported once, by the waiting main thread or else through the queue;
  // later answers to this connection go nowhere.
  void write_failure(const std::string& text) {
    if (std::shared_ptr<Written> written = outgoing.front().written)
      written->tell(std::unexpected(text));
    else
      server.push(std::unexpected(ServerFailure{ServerFailure::Kind::Write, text}));
    close();
  }

  //--- closing

  void finish_when_done() {
    if (closed || lingering || has_requests_in_hand()) return;
    if (final_status != 0) {
      unsigned status = std::exchange(final_status, 0);
      return send({answer_head(empty_answer(status), 11, false), empty_answer(status), 0}, nullptr);
    }
    close_after_peer();
  }

  // Closing with unread bytes from the client makes the system send a reset,
  // which can destroy the answer before the client has read it. So stop
  // sending, read until the client closes too (or for a short while), then close.
  void close_after_peer() {
    lingering = true;
    lingering_since = Clock::now();
    error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    watch(lingering_since + server.limits.linger_timeout);
    drain();
  }

  // What comes now is read into the reader's room and never committed.
  void drain() {
    std::span<char> space = reader.space();
    socket.async_read_some(asio::buffer(space.data(), space.size()),
                           [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  void close() {
    if (closed) return;
    closed = true;
    error_code ignored;
    timer.cancel();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    outgoing.clear();  // tells a waiting main thread
    server.connection_closed(place);
  }

  //--- time-outs

  // One timer watches the connection. It is set anew only when something
  // is due earlier than it rings; when it rings it works out what is due
  // now, so a request or an answer costs no timer call.
  void watch(Clock::time_point due) {
    if (closed || (timer_set && timer.expiry() <= due)) return;
    timer_set = true;
    timer.expires_at(due);
    timer.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;  // set anew, or closed
      self->timer_set = false;
      self->ring();
    });
  }

  void ring() {
    const auto& limits = server.limits;
    Clock::time_point due;
    if (lingering) {
      due = lingering_since + limits.linger_timeout;
    } else if (!outgoing.empty()) {
      due = writing_since + limits.write_timeout;
      if (Clock::now() >= due) return write_failure("timed out writing the answer");
    } else if (!awaited.empty()) {
      // The main thread has the request, however long it takes.
      due = Clock::now() + limits.silence_timeout;
    } else {
      due = quiet_since + limits.silence_timeout;
    }
    if (Clock::now() >= due) return close();
    watch(due);
  }
};

//------------------------------------------------------------------------------

namespace {

// Hands an answer to the server's thread. The lambda holds the main
// thread's reference to the connection, so the connection ends on the
// server's thread.
void hand_back(std::shared_ptr<HttpConnection> connection, HttpAnswer answer,
               std::shared_ptr<Written> written) {
  asio::io_context& io = connection->server.io;
  asio::post(io, [connection = std::move(connection), answer = std::move(answer),
                  written = std::move(written)]() mutable {
    connection->answer(std::move(answer), std::move(written));
  });
}

}  // namespace

AnswerHandle& AnswerHandle::operator=(AnswerHandle&& other) noexcept {
  if (this != &other) {
    AnswerHandle dropped{std::move(*this)};
    connection_ = std::move(other.connection_);
  }
  return *this;
}

AnswerHandle::~AnswerHandle() {
  if (connection_) hand_back(std::move(connection_), empty_answer(500), nullptr);
}

//------------------------------------------------------------------------------

void HttpServer::State::accept_next(Listener& listener) {
  listener.acceptor.async_wait(asio::socket_base::wait_read, [this, &listener](error_code ec) {
    if (!ec) accept_ready(listener);
  });
}

// Closes the connection that has been silent longest among those with no
// request in hand, so that a crowd of idle or half-sent connections cannot
// keep the browser out; false when every one has a request in hand.
bool HttpServer::State::make_room() {
  HttpConnection* silent = nullptr;
  for (HttpConnection* connection : connections) {
    if (connection->has_requests_in_hand()) continue;
    if (!silent || connection->heard_at < silent->heard_at) silent = connection;
  }
  if (!silent) return false;
  silent->close();
  return true;
}

void HttpServer::State::accept_ready(Listener& listener) {
  if (connections.size() >= limits.max_connections && !make_room()) {
    listener.paused = true;  // further clients wait in the listen backlog
    return;
  }
  // Asio's accept does not set close-on-exec; a socket inherited by the URL
  // opener's browser would outlive the connection.
  int fd = ::accept4(listener.acceptor.native_handle(), nullptr, nullptr,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return accept_next(listener);
    // Running out of descriptors or a connection aborted in the backlog is
    // passing: report it, then accept again a little later.
    push(std::unexpected(ServerFailure{ServerFailure::Kind::Accept, os_error_text(errno)}));
    listener.retry.expires_after(ACCEPT_RETRY_DELAY);
    listener.retry.async_wait([this, &listener](error_code ec) {
      if (!ec) accept_next(listener);
    });
    return;
  }
  error_code ec;
  asio::ip::tcp::socket socket{io};
  socket.assign(listener.protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return accept_next(listener);
  }
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  auto connection = std::make_shared<HttpConnection>(*this, std::move(socket));
  connection->place = connections.insert(connections.end(), connection.get());
  connection->start();
  accept_next(listener);
}

void HttpServer::State::connection_closed(std::list<HttpConnection*>::iterator place) {
  connections.erase(place);
  for (Listener& listener : listeners) {
    if (!listener.paused) continue;
    listener.paused = false;
    accept_next(listener);
  }
}

//------------------------------------------------------------------------------

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::start(
    std::vector<int> listening_sockets, ServerLimits limits) {
  auto state = std::make_unique<State>(limits);
  std::string failure;
  for (int fd : listening_sockets) {
    // Taken over at once, so that every socket is closed on any failure.
    State::Listener& listener = state->listeners.emplace_back(state->io);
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
  for (State::Listener& listener : state->listeners) state->accept_next(listener);
  try {
    state->thread = std::thread([io = &state->io] { io->run(); });
  } catch (const std::system_error& error) {
    return std::unexpected("failed to spawn thread: " + os_error_text(error.code().value()));
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::~HttpServer() {
  state_->io.stop();
  state_->thread.join();
  // Queued requests answer 500 when dropped, by posting to the io_context,
  // which must still be there; it is not run again, and its destruction
  // releases the connections.
  state_->queue.clear();
}

std::expected<std::optional<HttpRequest>, ServerFailure> HttpServer::next_request(
    Clock::time_point deadline) {
  std::unique_lock lock{state_->queue_mutex};
  if (!state_->queue_filled.wait_until(lock, deadline, [&] { return !state_->queue.empty(); }))
    return std::optional<HttpRequest>{};
  auto item = std::move(state_->queue.front());
  state_->queue.pop_front();
  lock.unlock();
  if (!item) return std::unexpected(std::move(item.error()));
  return std::optional<HttpRequest>{std::move(*item)};
}

void HttpServer::respond(HttpRequest&& request, HttpAnswer answer) {
  if (auto connection = std::move(request.answer_handle.connection_))
    hand_back(std::move(connection), std::move(answer), nullptr);
}

std::expected<void, std::string> HttpServer::respond_and_wait(HttpRequest&& request,
                                                              HttpAnswer answer) {
  auto connection = std::move(request.answer_handle.connection_);
  if (!connection)
    return std::unexpected(std::string("the request has no connection to answer on"));
  auto written = std::make_shared<Written>();
  auto result = written->future();
  hand_back(std::move(connection), std::move(answer), std::move(written));
  return result.get();
}

std::vector<std::string_view> header_values(const HttpRequest& request, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [field, value] : request.headers)
    if (ascii_iequals(field, name)) values.push_back(value);
  return values;
}

}  // namespace pellory
