#pragma once
// A raw HTTP/1.1 client over TCP to 127.0.0.1: the tests write the exact
// bytes of each request and read the answers as they arrive.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"

namespace pellory {

struct Header {
  std::string name;  // as sent
  std::string value;
};

struct Response {
  std::string version;
  int status = 0;
  std::string reason;
  std::vector<Header> headers;
  std::string body;

  // Value of the first header of this name (letter case ignored).
  std::optional<std::string> header(std::string_view name) const;
  int header_count(std::string_view name) const;
};

class Connection {
 public:
  // socket_buffers: SO_RCVBUF and SO_SNDBUF set before connecting, so that
  // a client that does not read blocks the server's writes soon.
  static std::expected<Connection, std::string> open(
      std::uint16_t port, std::optional<int> socket_buffers = std::nullopt);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  std::expected<void, std::string> send(std::string_view bytes, Duration timeout = Duration{5000});
  // Writes what the socket takes before the time-out; returns the count.
  std::size_t send_some(std::string_view bytes, Duration timeout);
  // One response: status line, headers, body by Content-Length (none for 1xx).
  std::expected<Response, std::string> read_response(Duration timeout = Duration{5000});
  // True when the server closes (or resets) the connection within the
  // time-out; bytes that arrive meanwhile are kept for read_response.
  bool read_closed(Duration timeout);
  // Ends the sending side: the server reads the end of the stream.
  void shutdown_send();
  // Closes with SO_LINGER {1, 0}, so the server sees a reset.
  void reset();
  void close();

 private:
  explicit Connection(int fd) : fd_(fd) {}
  // Reads what is there, waiting until the deadline; false on time-out or
  // once the server has closed.
  bool fill(Clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  bool closed_by_peer_ = false;
  std::string read_error_;
};

// "METHOD target HTTP/1.1", Host localhost:port, the extra header lines
// (each ending in "\r\n"), the blank line.
std::string request(std::string_view method, std::string_view target, std::uint16_t port,
                    std::string_view extra_headers = "");

// One request on a new connection, one response.
std::expected<Response, std::string> fetch(std::uint16_t port, std::string_view request_bytes,
                                           Duration timeout = Duration{5000});

}  // namespace pellory
