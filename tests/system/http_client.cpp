/*
 * Opens a non-blocking TCP socket to loopback, writes request bytes as given and turns the
 * received bytes into Response values. fill is the one place that reads the socket: it appends to
 * buffer_, and read_response cuts one response at a time off the front, so pipelined answers wait
 * there for the next call. Each public call that takes a time-out turns it into a deadline, and
 * poll waits for what is left of it. Failures of the connection or the parsing come back as text
 * in std::expected, not as exceptions.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>
#include <utility>

#include "common/os_error.hpp"

namespace pellory {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7F can be.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A deadline that has passed gives 0, because poll takes a negative time-out as a wait without
// end. One wait lasts 60 seconds at most.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Parses status line and header lines (without the blank line).
std::expected<Response, std::string> parse_head(std::string_view head) {
  Response response;
  // With no header lines end is npos: substr then takes the whole head, and the loop below does
  // not run.
  std::size_t end = head.find("\r\n");
  std::string_view status_line = head.substr(0, end);
  std::size_t first_space = status_line.find(' ');
  // Asks for at least three characters after the space, so that the code can be cut out below.
  if (first_space == std::string_view::npos || status_line.size() < first_space + 4) {
    return std::unexpected(fmt::format("bad status line \"{}\"", status_line));
  }
  response.version = status_line.substr(0, first_space);
  std::string_view code = status_line.substr(first_space + 1, 3);
  if (std::from_chars(code.data(), code.data() + code.size(), response.status).ec != std::errc{}) {
    return std::unexpected(fmt::format("bad status line \"{}\"", status_line));
  }
  // In "HTTP/1.1 200 OK" first_space is 8, the code fills 9 to 11 and the reason starts at 13. It
  // stays empty when nothing follows the code.
  if (status_line.size() > first_space + 5) response.reason = status_line.substr(first_space + 5);
  // Each pass starts two characters on, past the "\r\n" just found. The last line has none, since
  // the caller cuts the head off before the blank line, so npos there means the rest of the head.
  while (end != std::string_view::npos) {
    std::size_t start = end + 2;
    end = head.find("\r\n", start);
    std::string_view line =
        head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    // The first colon splits the line, so a value such as "localhost:80" keeps its own.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return std::unexpected(fmt::format("bad header line \"{}\"", line));
    response.headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  }
  return response;
}

std::expected<std::size_t, std::string> body_length(const Response& response) {
  // These statuses never carry a body, so a missing Content-Length is no error for them. For other
  // statuses it is, as the end of the body would be unknown.
  if (response.status / 100 == 1 || response.status == 204 || response.status == 304) return 0;
  std::optional<std::string> length = response.header("Content-Length");
  if (!length) return std::unexpected(std::string("no Content-Length"));
  std::size_t value = 0;
  auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
  // The second test refuses trailing characters: "12x" parses as 12 but stops before the x.
  if (error != std::errc{} || end != length->data() + length->size()) {
    return std::unexpected(fmt::format("bad Content-Length \"{}\"", *length));
  }
  return value;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const Header& header : headers) {
    if (equal_ignoring_case(header.name, name)) return header.value;
  }
  return std::nullopt;
}

int Response::header_count(std::string_view name) const {
  return static_cast<int>(std::ranges::count_if(
      headers, [&](const Header& h) { return equal_ignoring_case(h.name, name); }));
}

//--- connection ------------------------------------------------------------

std::expected<Connection, std::string> Connection::open(std::uint16_t port,
                                                        std::optional<int> socket_buffers) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("socket: " + os_error_text(errno));
  // Owns fd from here on, so each early return below closes it.
  Connection connection(fd);
  // Comes before connect because TCP settles the window scale in the handshake, from the receive
  // buffer of that moment.
  if (socket_buffers) {
    int size = *socket_buffers;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
      return std::unexpected("SO_RCVBUF/SO_SNDBUF: " + os_error_text(errno));
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Lets connect return at once with EINPROGRESS, and later send and recv with EAGAIN, so that the
  // waiting is done in poll under a time limit.
  if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0)
    return std::unexpected("O_NONBLOCK: " + os_error_text(errno));
  // The listening socket completes the handshake from its backlog, even
  // while the server does not accept; with the backlog full the kernel
  // retries for minutes, hence the bound.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    return std::unexpected(fmt::format("connect to port {}: {}", port, os_error_text(errno)));
  }
  pollfd wait{fd, POLLOUT, 0};
  if (poll(&wait, 1, 5000) <= 0)
    return std::unexpected(fmt::format("connect to port {}: no handshake within 5 s", port));
  // The socket also becomes writable when the connect has failed; SO_ERROR tells the two apart.
  int error = 0;
  socklen_t length = sizeof error;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0)
    return std::unexpected(fmt::format("connect to port {}: {}", port, os_error_text(error)));
  return connection;
}

// The source is left with fd_ -1, so its destructor does not close the descriptor that moved here.
Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      closed_by_peer_(other.closed_by_peer_),
      read_error_(std::move(other.read_error_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Closes the connection held so far, which would otherwise leak when fd_ is overwritten.
    close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    closed_by_peer_ = other.closed_by_peer_;
    read_error_ = std::move(other.read_error_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close do nothing, as when the destructor runs after reset.
  fd_ = -1;
}

void Connection::shutdown_send() {
  // Receiving still works afterwards, so the answer can be read.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Connection::reset() {
  // Must be set before the close: with a linger time of 0, closing drops unsent data and sends a
  // reset instead of the normal end.
  linger option{1, 0};
  if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  close();
}

std::size_t Connection::send_some(std::string_view bytes, Duration timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; the SIGPIPE sent
    // otherwise would end the test process. The first attempt comes before any look at the
    // deadline, so even a zero time-out writes what fits.
    ssize_t count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count > 0) {
      sent += count;
      continue;
    }
    if (count < 0 && errno != EAGAIN && errno != EINTR) break;
    pollfd wait{fd_, POLLOUT, 0};
    if (poll(&wait, 1, remaining_ms(deadline)) <= 0) break;
  }
  return sent;
}

std::expected<void, std::string> Connection::send(std::string_view bytes, Duration timeout) {
  // send_some reports only a count, so send reads the cause from errno. Clearing it keeps an older
  // error out; EAGAIN left behind means that the socket stayed full until the deadline.
  errno = 0;
  std::size_t sent = send_some(bytes, timeout);
  if (sent == bytes.size()) return {};
  std::string cause =
      errno != 0 && errno != EAGAIN ? os_error_text(errno) : std::string("timed out");
  return std::unexpected(fmt::format("sent {} of {} bytes: {}", sent, bytes.size(), cause));
}

bool Connection::fill(Clock::time_point deadline) {
  if (closed_by_peer_) return false;
  pollfd wait{fd_, POLLIN, 0};
  if (poll(&wait, 1, remaining_ms(deadline)) <= 0) return false;
  char chunk[16384];
  ssize_t count = recv(fd_, chunk, sizeof chunk, 0);
  if (count > 0) {
    buffer_.append(chunk, count);
    return true;
  }
  // Nothing was read, but the connection still stands: true tells the callers to check their
  // condition and try again.
  if (count < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  // Set for an orderly end and for an error alike. Later calls return at once, while bytes already
  // in buffer_ can still be parsed.
  closed_by_peer_ = true;
  read_error_ = count == 0 ? "closed by the server" : os_error_text(errno);
  return false;
}

std::expected<Response, std::string> Connection::read_response(Duration timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  auto failure = [&](std::string_view what) {
    std::string why =
        closed_by_peer_ ? read_error_ : fmt::format("nothing more within {} ms", timeout.count());
    return std::unexpected(fmt::format("{} ({}; {} bytes received)", what, why, buffer_.size()));
  };
  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return failure("no complete response head");
  }
  // The view into buffer_ ends with this call: parse_head copies what it keeps, so fill may
  // reallocate buffer_ below.
  std::expected<Response, std::string> response =
      parse_head(std::string_view(buffer_).substr(0, head_end));
  if (!response) return response;
  std::expected<std::size_t, std::string> length = body_length(*response);
  if (!length) return std::unexpected(length.error());
  std::size_t body_start = head_end + 4;
  // With the blank line found at 40 and a length of 5, the body starts at 44 and 49 bytes are
  // needed.
  while (buffer_.size() < body_start + *length) {
    if (!fill(deadline)) return failure("incomplete body");
  }
  response->body = buffer_.substr(body_start, *length);
  // Bytes leave buffer_ only here, once the response is whole. After a time-out a further call
  // finds them all and goes on waiting for the rest.
  buffer_.erase(0, body_start + *length);
  return response;
}

bool Connection::read_closed(Duration timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  // Looks at the socket at least once, even with a zero time-out. Arriving data does not end the
  // wait; only the close, a failed wait or the deadline does.
  do {
    if (!fill(deadline)) break;
  } while (!closed_by_peer_ && Clock::now() < deadline);
  return closed_by_peer_;
}

//--- one-shot requests -----------------------------------------------------

std::string request(std::string_view method, std::string_view target, std::uint16_t port,
                    std::string_view extra_headers) {
  // Adds no length and no body: a caller that sends one puts Content-Length into extra_headers and
  // appends the bytes itself.
  return fmt::format("{} {} HTTP/1.1\r\nHost: localhost:{}\r\n{}\r\n", method, target, port,
                     extra_headers);
}

std::expected<Response, std::string> fetch(std::uint16_t port, std::string_view request_bytes,
                                           Duration timeout) {
  std::expected<Connection, std::string> connection = Connection::open(port);
  if (!connection) return std::unexpected(connection.error());
  if (auto sent = connection->send(request_bytes); !sent) return std::unexpected(sent.error());
  // timeout covers only this read; connecting and sending have their own limits of 5 seconds. The
  // connection closes on return.
  return connection->read_response(timeout);
}

}  // namespace pellory
