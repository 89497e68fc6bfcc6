#pragma once
// The local HTTP server: it accepts connections and reads whole requests
// into one queue, on the main thread while that waits for the next request
// and on a thread of its own while the main thread is busy; the main thread
// takes the requests one at a time and writes each answer itself.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http_answer.hpp"

namespace pellory {

struct Connection;

// Where a request's answer goes. It cannot be copied and answering takes it,
// so one request cannot be answered twice.
class AnswerHandle {
 public:
  AnswerHandle() = default;  // answers nowhere, for requests made up in tests
  AnswerHandle(AnswerHandle&&) noexcept = default;
  AnswerHandle& operator=(AnswerHandle&&) noexcept = default;

 private:
  friend class HttpServer;
  friend struct Connection;
  explicit AnswerHandle(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)) {}
  std::shared_ptr<Connection> connection_;
};

struct HttpRequest {
  std::string method;
  std::string target;  // exactly as written in the request line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  unsigned version = 11;  // 10 for HTTP/1.0
  bool keep_alive = true;
  AnswerHandle answer_handle;
};

// The values of the request's headers of that name (ASCII case-insensitive).
std::vector<std::string_view> header_values(const HttpRequest& request, std::string_view name);

class HttpServer {
 public:
  // Takes over a listening TCP socket and starts accepting on it at once.
  // Fails only when the system refuses resources, such as the server's
  // thread; the error is a whole message for standard error.
  static std::expected<std::unique_ptr<HttpServer>, std::string> start(int listening_socket);

  // Stops accepting and ends the server's thread; queued requests are dropped.
  ~HttpServer();

  // The next queued request; nothing once the deadline has passed; an error
  // text when accepting a connection failed.
  std::expected<std::optional<HttpRequest>, std::string> next_request(
      std::chrono::steady_clock::time_point deadline);

  // Writes the answer, with Date, Server and Content-Length added, on the
  // request's connection; an error text when writing failed or timed out.
  // The request is taken, so that it cannot be answered again.
  std::expected<void, std::string> respond(HttpRequest&& request, const HttpAnswer& answer);

  struct State;

 private:
  explicit HttpServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pellory
