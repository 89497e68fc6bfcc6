#pragma once
// The local HTTP server. Its own thread owns every connection: it accepts,
// reads and checks requests, puts them in one queue, writes the answers and
// times the connections out. The main thread takes the requests from the
// queue one at a time and hands each answer back.
//
// The hand-off: each request read gets a slot on its connection, in the
// order of the requests, and goes into the queue with an AnswerHandle that
// names its connection and slot. respond() posts the answer to the server's
// thread and returns at once; there the answer fills its slot, and the
// connection writes the filled slots from the oldest on, stopping at the
// first one still empty. So answers go out in the order of their requests,
// whatever order they come in, and the main thread never waits for a
// client. A failed write comes back through the queue, as a ServerFailure
// from next_request. A handle holds only weak references to the server and
// its connection: one answered after its connection closed, or after its
// server ended, answers nowhere.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/http_answer.hpp"

namespace pellory {

struct HttpConnection;
struct ServerCore;

// Where a request's answer goes. It cannot be copied and answering takes
// it, so one request cannot be answered twice; a request dropped without
// an answer is answered 500, so that its connection goes on.
class AnswerHandle {
 public:
  AnswerHandle() = default;  // answers nowhere, for requests made up in tests
  AnswerHandle(AnswerHandle&& other) noexcept = default;
  AnswerHandle& operator=(AnswerHandle&& other) noexcept;
  ~AnswerHandle();

 private:
  friend class HttpServer;
  friend struct HttpConnection;
  AnswerHandle(std::weak_ptr<ServerCore> server, std::weak_ptr<HttpConnection> connection,
               std::uint64_t slot)
      : server_(std::move(server)), connection_(std::move(connection)), slot_(slot) {}
  // Posts the answer to the server's thread and empties the handle.
  void hand_over(HttpAnswer answer);

  std::weak_ptr<ServerCore> server_;
  // Locked on the server's thread only, so a connection always ends there.
  std::weak_ptr<HttpConnection> connection_;
  std::uint64_t slot_ = 0;
};

struct HttpRequest {
  std::string method;
  std::string target;  // exactly as written in the request line
  std::vector<std::pair<std::string, std::string>> headers;  // of the head only
  std::string body;
  AnswerHandle answer_handle;
};

// The values of the request's headers of that name (ASCII case-insensitive).
std::vector<std::string_view> header_values(const HttpRequest& request, std::string_view name);

// The server's limits; the defaults are the program's, tests pass shorter
// time-outs.
struct ServerLimits {
  // A connection with nothing in hand that sends no whole request this
  // long is closed; counted from its last answer (or from its accepting),
  // so a client that trickles a head is closed too.
  std::chrono::milliseconds silence_timeout{10'000};
  // A client that takes no byte of its answer this long fails it and is
  // closed; each byte it takes starts the wait anew.
  std::chrono::milliseconds write_timeout{10'000};
  // How long a closing connection waits for the client to close its side.
  std::chrono::milliseconds linger_timeout{2'000};
  // At this many, a new connection is admitted by closing the one that has
  // held the server up longest (admission.hpp).
  std::size_t max_connections = 64;
  // A connection accepted this recently that has sent nothing yet is not
  // closed to make room: its request may be on its way...
  std::chrono::milliseconds new_connection_grace{1'000};
  // ...unless the server holds this many: a flood of connections that send
  // nothing would otherwise take every descriptor, and with them the room
  // for the page's next connection.
  std::size_t flood_connections = 128;
};

// What went wrong on the server's side, for the request loop's log.
struct ServerFailure {
  enum class Kind {
    Accept,  // accepting a connection failed; accepting resumes shortly
    Write,   // an answer could not be written; its connection is closed
  };
  Kind kind;
  std::string text;
};

class HttpServer {
 public:
  // Takes over listening TCP sockets (IPv4 or IPv6) and starts accepting
  // on each at once. Fails only when the system refuses resources, such as
  // the server's thread; the error is a whole message for standard error.
  static std::expected<std::unique_ptr<HttpServer>, std::string> start(
      std::vector<int> listening_sockets, ServerLimits limits = {});

  // Closes the listening sockets, so that new connections are refused, and
  // every connection, then ends the server's thread; queued requests are
  // dropped.
  ~HttpServer();

  // The next queued request; nothing once the deadline has passed; a
  // failure that the server's thread met meanwhile.
  std::expected<std::optional<HttpRequest>, ServerFailure> next_request(
      std::chrono::steady_clock::time_point deadline);

  // Hands the answer to the server's thread, which adds Date, Server and
  // Content-Length and writes it after the connection's earlier answers.
  // Returns at once; a failure to write comes from next_request.
  void respond(HttpRequest&& request, HttpAnswer answer);

 private:
  HttpServer(std::shared_ptr<ServerCore> core, std::thread thread);
  std::shared_ptr<ServerCore> core_;
  std::thread thread_;
};

}  // namespace pellory
