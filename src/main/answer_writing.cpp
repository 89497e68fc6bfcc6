#include "main/answer_writing.hpp"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fmt/format.h>
#include <optional>
#include <span>

#include "common/os_error.hpp"
#include "common/own_executable.hpp"

namespace pellory {

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view SERVER_NAME = "pellory-connect";

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT", with the English names
// whatever the locale. Worked out with the calendar arithmetic of
// <chrono>: the C library's gmtime and strftime read the time zone file on
// their first call, which UTC does not need, on the path of the first answer.
std::string http_date(std::chrono::sys_seconds now) {
  using namespace std::chrono;
  static constexpr std::string_view DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto today = floor<days>(now);
  year_month_day date{today};
  hh_mm_ss time{now - today};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", DAYS[weekday{today}.c_encoding()],
                     unsigned{date.day()}, MONTHS[unsigned{date.month()} - 1], int{date.year()},
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

// The Date header's value, made once a second by each thread that answers.
std::string_view current_http_date() {
  struct Made {
    std::chrono::sys_seconds second{};
    std::string text;
  };
  thread_local Made made;
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (made.text.empty() || now != made.second) made = {now, http_date(now)};
  return made.text;
}

void append_number(std::string& out, std::uint64_t number) {
  char digits[20];
  auto end = std::to_chars(std::begin(digits), std::end(digits), number).ptr;
  out.append(digits, end);
}

// Waits until the socket takes more bytes; false once the deadline has passed.
bool wait_writable(int fd, Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd ready{fd, POLLOUT, 0};
  return left > 0ms && ::poll(&ready, 1, static_cast<int>(left.count())) != 0;
}

// What is left of pieces once their first sent bytes are out.
std::span<iovec> after_sent(std::span<iovec> pieces, size_t sent) {
  while (!pieces.empty() && sent >= pieces.front().iov_len) {
    sent -= pieces.front().iov_len;
    pieces = pieces.subspan(1);
  }
  if (sent > 0) {
    pieces.front().iov_base = static_cast<char*>(pieces.front().iov_base) + sent;
    pieces.front().iov_len -= sent;
  }
  return pieces;
}

// Writes all pieces to a non-blocking socket, waiting at most until deadline.
std::expected<void, std::string> send_pieces(int fd, std::span<iovec> pieces,
                                             Clock::time_point deadline) {
  for (pieces = after_sent(pieces, 0); !pieces.empty();) {
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = pieces.size();
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent >= 0) {
      pieces = after_sent(pieces, static_cast<size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error_text(errno));
    if (!wait_writable(fd, deadline)) return std::unexpected("timed out writing the answer");
  }
  return {};
}

iovec piece(std::string_view bytes) { return {const_cast<char*>(bytes.data()), bytes.size()}; }

// Sends bytes, which lie at range in the program's own file, as a web server
// sends a file: with sendfile, from the page cache to the socket without a
// copy in between. Where the file's system cannot do that, they go from memory.
std::expected<void, std::string> send_file_range(int fd, FileRange range, std::string_view bytes,
                                                 Clock::time_point deadline) {
  off_t offset = range.offset;
  const off_t end = range.offset + static_cast<off_t>(bytes.size());
  while (offset < end) {
    ssize_t sent = ::sendfile(fd, range.fd, &offset, static_cast<size_t>(end - offset));
    if (sent > 0) continue;
    if (sent == 0) return std::unexpected("the program's file is shorter than its image");
    if (errno == EINTR) continue;
    if ((errno == EINVAL || errno == ENOSYS) && offset == range.offset) {
      iovec whole[] = {piece(bytes)};
      return send_pieces(fd, whole, deadline);
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error_text(errno));
    if (!wait_writable(fd, deadline)) return std::unexpected("timed out writing the answer");
  }
  return {};
}

}  // namespace

std::string answer_head(const HttpAnswer& answer, unsigned version, bool keep_alive) {
  std::string head;
  head.reserve(256);
  head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  append_number(head, answer.status);
  head += ' ';
  head += http::obsolete_reason(static_cast<http::status>(answer.status));
  head += "\r\nDate: ";
  head += current_http_date();
  head += "\r\nServer: ";
  head += SERVER_NAME;
  head += "\r\n";
  for (const auto& [name, value] : answer.headers)
    head.append(name).append(": ").append(value).append("\r\n");
  head += "Content-Length: ";
  append_number(head, body_bytes(answer).size());
  head += "\r\n";
  if (version == 11 && !keep_alive) head += "Connection: close\r\n";
  if (version == 10 && keep_alive) head += "Connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

// The head and a body from memory go out in one sendmsg. A served file's
// head goes out on its own before the file. Held back for the file's bytes
// (MSG_MORE), it made TCP set a timer in each send of the file, which took
// a sixth of the main thread's time and up to half the stylesheet's rate.
std::expected<void, std::string> write_answer(int fd, const HttpAnswer& answer, unsigned version,
                                              bool keep_alive) {
  std::string head = answer_head(answer, version, keep_alive);
  auto deadline = Clock::now() + WRITE_TIMEOUT;
  std::optional<FileRange> file;
  if (!answer.file.empty()) file = find_in_own_executable(answer.file);
  if (file) {
    iovec head_only[] = {piece(head)};
    if (auto sent = send_pieces(fd, head_only, deadline); !sent) return sent;
    return send_file_range(fd, *file, answer.file, deadline);
  }
  iovec whole[] = {piece(head), piece(body_bytes(answer))};
  return send_pieces(fd, whole, deadline);
}

}  // namespace pellory
