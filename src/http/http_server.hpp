#pragma once
// The local HTTP server. Its own thread owns every connection: it accepts,
// reads and checks requests, puts them in one queue, writes the answers and
// times the connections out. The main thread takes the requests from the
// queue one at a time and hands each answer back to that thread.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_answer.hpp"

namespace pellory {

struct HttpConnection;

// Where a request's answer goes. It cannot be copied and answering takes
// it, so one request cannot be answered twice; a request dropped without
// an answer is answered 500, so that its connection goes on. Every handle
// must be gone before its server.
class AnswerHandle {
 public:
  AnswerHandle() = default;  // answers nowhere, for requests made up in tests
  AnswerHandle(AnswerHandle&& other) noexcept = default;
  AnswerHandle& operator=(AnswerHandle&& other) noexcept;
  ~AnswerHandle();

 private:
  friend class HttpServer;
  friend struct HttpConnection;
  explicit AnswerHandle(std::shared_ptr<HttpConnection> connection)
      : connection_(std::move(connection)) {}
  std::shared_ptr<HttpConnection> connection_;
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
  // A connection that sends nothing this long (and has no request in hand)
  // is closed; counted from its last answer and from the start of the
  // request being read, so a client that trickles a head is closed too.
  std::chrono::milliseconds silence_timeout{10'000};
  // Longest wait for a client to take an answer.
  std::chrono::milliseconds write_timeout{10'000};
  // How long a closing connection waits for the client to close its side.
  std::chrono::milliseconds linger_timeout{2'000};
  // At this many, a new connection closes the one that has been silent
  // longest.
  std::size_t max_connections = 64;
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

  // Stops accepting and ends the server's thread; queued requests are dropped.
  ~HttpServer();

  // The next queued request; nothing once the deadline has passed; a
  // failure that the server's thread met meanwhile.
  std::expected<std::optional<HttpRequest>, ServerFailure> next_request(
      std::chrono::steady_clock::time_point deadline);

  // Hands the answer to the server's thread, which adds Date, Server and
  // Content-Length and writes it after the connection's earlier answers.
  // Returns at once; a failure to write comes from next_request.
  void respond(HttpRequest&& request, HttpAnswer answer);

  // The same, and waits until the answer is written, at most about
  // write_timeout: for answers that must be out before a lock is released.
  // An error text when writing failed or timed out.
  std::expected<void, std::string> respond_and_wait(HttpRequest&& request, HttpAnswer answer);

  struct State;

 private:
  explicit HttpServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pellory
