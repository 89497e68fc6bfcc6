#pragma once
// One client connection, on the server's thread only.
//
// It is always in one phase, which says what it waits for, and each phase
// has one deadline:
//
//   Reading    the client's next request; nothing in hand. Closed when
//              silence_timeout passes from the last answer (or the accept)
//              without a whole request, so a trickled head is closed too.
//   Answering  the loop's answer to the oldest request. No deadline: the
//              loop takes as long as it takes.
//   Writing    the client taking the oldest answer. Fails when
//              write_timeout passes without the client taking a byte.
//   Lingering  the client closing its side, after the last answer. Closed
//              after linger_timeout.
//
// Each request read gets a slot, in the order of the requests; its answer
// fills it, in whatever order the answers come, and answers go out from
// the oldest slot on. While answers are due, the next requests are read
// ahead into further slots, up to PIPELINE_LIMIT. A refusal or an interim
// 100 Continue is a slot filled at once.

#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "http/admission.hpp"
#include "http/answer_writing.hpp"
#include "http/request_reader.hpp"
#include "http/server_core.hpp"

namespace pellory {

struct HttpConnection : std::enable_shared_from_this<HttpConnection> {
  using Clock = std::chrono::steady_clock;
  enum class Phase { Reading, Answering, Writing, Lingering, Closed };

  HttpConnection(ServerCore& core, boost::asio::ip::tcp::socket socket);

  // place is where the server lists it, for its removal on close.
  void start(std::list<std::shared_ptr<HttpConnection>>::iterator place);
  // The loop's answer for the slot of that number.
  void fill(std::uint64_t slot, HttpAnswer answer);
  void close();
  ConnectionRecord record() const;

 private:
  struct Slot {
    unsigned version;  // of the request, which frames its answer
    bool keep_alive;
    std::optional<OutgoingAnswer> answer;  // empty until the loop answers
  };

  Phase next_phase() const;
  void enter(Phase next);
  Clock::time_point deadline() const;
  void watch();
  void expire();

  void take_requests();
  void read_more();
  void queue_request(ReadRequest&& request);
  void add_filled_slot(std::string head, HttpAnswer answer, unsigned version, bool keep_alive);
  void write_answers();
  void fail_writing(const std::string& text);
  void drain();

  ServerCore& core;
  boost::asio::ip::tcp::socket socket;
  boost::asio::steady_timer timer;
  std::list<std::shared_ptr<HttpConnection>>::iterator place;
  RequestReader reader;

  Phase phase = Phase::Reading;
  Clock::time_point since;  // the phase's deadline counts from here
  Clock::time_point accepted_at;
  bool heard = false;

  std::deque<Slot> slots;
  std::uint64_t first_slot = 0;  // number of slots.front()
  bool read_pending = false;     // a read of the socket is under way
  bool read_ended = false;       // no further request will be read
  bool timer_pending = false;    // the timer rings at its expiry
};

}  // namespace pellory
