#include "http/connection.hpp"

#include <utility>

namespace pellory {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Cookies of every other web app on localhost arrive here too.
constexpr ReadLimits READ_LIMITS{.header_limit = 32 * 1024, .body_limit = 64 * 1024};
// Requests of one connection read ahead of their answers.
constexpr std::size_t PIPELINE_LIMIT = 8;

}  // namespace

HttpConnection::HttpConnection(ServerCore& core, asio::ip::tcp::socket socket)
    : core(core), socket(std::move(socket)), timer(core.io), reader(READ_LIMITS) {}

void HttpConnection::start(std::list<std::shared_ptr<HttpConnection>>::iterator where) {
  place = where;
  since = accepted_at = Clock::now();
  watch();
  take_requests();
}

ConnectionRecord HttpConnection::record() const {
  std::optional<Clock::time_point> blocking_since;
  if (phase != Phase::Answering && phase != Phase::Closed) blocking_since = since;
  error_code ec;
  bool bytes_waiting = phase == Phase::Reading && socket.available(ec) > 0;
  return {blocking_since, accepted_at, heard, bytes_waiting};
}

//--- phases

// Where the connection stands once the current phase's work is done.
HttpConnection::Phase HttpConnection::next_phase() const {
  if (slots.empty()) return read_ended ? Phase::Lingering : Phase::Reading;
  return slots.front().answer ? Phase::Writing : Phase::Answering;
}

void HttpConnection::enter(Phase next) {
  if (next == phase || phase == Phase::Closed) return;
  phase = next;
  since = Clock::now();
  watch();
  if (next == Phase::Writing) return write_answers();
  if (next == Phase::Lingering) {
    // Closing with unread bytes from the client makes the system send a
    // reset, which can destroy the answer before the client has read it.
    // So stop sending and read until the client closes too.
    error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    drain();
  }
}

Clock::time_point HttpConnection::deadline() const {
  const ServerLimits& limits = core.limits;
  switch (phase) {
    case Phase::Reading: return since + limits.silence_timeout;
    case Phase::Writing: return since + limits.write_timeout;
    case Phase::Lingering: return since + limits.linger_timeout;
    case Phase::Answering:
    case Phase::Closed: break;
  }
  return Clock::time_point::max();
}

// The timer is set anew only when the deadline is earlier than it rings;
// when it rings early (the deadline moved on meanwhile) it is set for the
// deadline then. So a request or an answer costs no timer call.
void HttpConnection::watch() {
  Clock::time_point due = deadline();
  if (due == Clock::time_point::max() || (timer_pending && timer.expiry() <= due)) return;
  timer_pending = true;
  timer.expires_at(due);
  timer.async_wait([self = shared_from_this()](error_code ec) {
    if (ec) return;  // set anew, or closed
    self->timer_pending = false;
    if (Clock::now() < self->deadline()) return self->watch();
    self->expire();
  });
}

void HttpConnection::expire() {
  if (phase == Phase::Writing) return fail_writing("timed out writing the answer");
  close();
}

void HttpConnection::close() {
  if (phase == Phase::Closed) return;
  auto keep = shared_from_this();  // the server's list may hold the last reference
  phase = Phase::Closed;
  error_code ignored;
  timer.cancel();
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  slots.clear();
  core.connections.erase(place);
}

//--- reading

// Takes the requests that the bytes in hand hold, up to PIPELINE_LIMIT
// slots, and reads on when they hold no whole one. Reading ends for good at
// a refusal, at the client's end, and after a request that closes the
// connection.
void HttpConnection::take_requests() {
  while (!read_pending && !read_ended && slots.size() < PIPELINE_LIMIT &&
         phase != Phase::Lingering && phase != Phase::Closed) {
    ReadStep step = reader.next();
    switch (step.kind) {
      case ReadStep::Kind::NeedMore: read_more(); break;
      case ReadStep::Kind::Continue:
        // Sent only while nothing else is due here; otherwise the client
        // sends its body after a wait of its own.
        if (slots.empty()) add_filled_slot("HTTP/1.1 100 Continue\r\n\r\n", {}, 11, true);
        break;
      case ReadStep::Kind::Request: queue_request(std::move(step.request)); break;
      case ReadStep::Kind::Refuse:
        read_ended = true;
        add_filled_slot(answer_head(empty_answer(step.status), 11, false),
                        empty_answer(step.status), 11, false);
        break;
      case ReadStep::Kind::End: read_ended = true; break;
    }
  }
}

void HttpConnection::read_more() {
  read_pending = true;
  std::span<char> space = reader.space();
  socket.async_read_some(asio::buffer(space.data(), space.size()),
                         [self = shared_from_this()](error_code ec, std::size_t size) {
                           self->read_pending = false;
                           if (self->phase == Phase::Closed) return;
                           if (ec == asio::error::eof) {
                             self->reader.end_of_input();
                           } else if (ec) {
                             // Gone or reset: answers still due are tried,
                             // and their failure is reported.
                             self->read_ended = true;
                           }
                           self->reader.commit(size);
                           self->heard = self->heard || size > 0;
                           self->take_requests();
                           if (self->phase == Phase::Reading) self->enter(self->next_phase());
                         });
}

void HttpConnection::queue_request(ReadRequest&& request) {
  if (!request.keep_alive) read_ended = true;
  std::uint64_t slot = first_slot + slots.size();
  slots.push_back({request.version, request.keep_alive, std::nullopt});
  core.push(HttpRequest{std::move(request.method), std::move(request.target),
                        std::move(request.headers), std::move(request.body),
                        AnswerHandle{core.weak_from_this(), weak_from_this(), slot}});
}

void HttpConnection::add_filled_slot(std::string head, HttpAnswer answer, unsigned version,
                                     bool keep_alive) {
  slots.push_back({version, keep_alive, OutgoingAnswer{std::move(head), std::move(answer), 0}});
}

//--- answering and writing

void HttpConnection::fill(std::uint64_t slot, HttpAnswer answer) {
  if (phase == Phase::Closed || slot < first_slot || slot - first_slot >= slots.size()) return;
  Slot& filled = slots[slot - first_slot];
  std::string head = answer_head(answer, filled.version, filled.keep_alive);
  filled.answer = OutgoingAnswer{std::move(head), std::move(answer), 0};
  if (phase == Phase::Answering) enter(next_phase());
}

// Writes the filled slots from the oldest on, as far as the client takes
// them; each byte taken starts the write deadline anew.
void HttpConnection::write_answers() {
  while (phase == Phase::Writing) {
    OutgoingAnswer& outgoing = *slots.front().answer;
    std::size_t before = outgoing.sent;
    std::expected<bool, std::string> done = send_more(socket.native_handle(), outgoing);
    if (!done) return fail_writing(done.error());
    if (outgoing.sent != before) since = Clock::now();
    if (!*done) {
      watch();
      socket.async_wait(asio::socket_base::wait_write, [self = shared_from_this()](error_code ec) {
        if (ec || self->phase != Phase::Writing) return;  // closed
        self->write_answers();
      });
      return;
    }
    slots.pop_front();
    ++first_slot;
    take_requests();  // reading pauses at PIPELINE_LIMIT
    enter(next_phase());
  }
}

// Reported through the queue; the connection's later answers go nowhere.
void HttpConnection::fail_writing(const std::string& text) {
  core.push(std::unexpected(ServerFailure{ServerFailure::Kind::Write, text}));
  close();
}

// What comes now is read into the reader's room and never committed.
void HttpConnection::drain() {
  std::span<char> space = reader.space();
  socket.async_read_some(asio::buffer(space.data(), space.size()),
                         [self = shared_from_this()](error_code ec, std::size_t) {
                           if (self->phase == Phase::Closed) return;
                           if (ec) return self->close();
                           self->drain();
                         });
}

}  // namespace pellory
