#include "http/answer_writing.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fmt/format.h>

#include "common/os_error.hpp"

namespace pellory {

namespace {

namespace http = boost::beast::http;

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

// The Date header's value, made once a second by each thread that makes heads.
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

iovec piece(std::string_view bytes) { return {const_cast<char*>(bytes.data()), bytes.size()}; }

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
  // No other origin may load anything of the tool as an image, script or
  // the like: a web page could otherwise find the tool and its port.
  head += "\r\nCross-Origin-Resource-Policy: same-origin\r\n";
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

std::expected<bool, std::string> send_more(int fd, OutgoingAnswer& outgoing) {
  const std::string_view body = body_bytes(outgoing.answer);
  const std::size_t size = outgoing.head.size() + body.size();
  while (outgoing.sent < size) {
    iovec pieces[2];
    msghdr message{};
    message.msg_iov = pieces;
    if (outgoing.sent < outgoing.head.size()) {
      pieces[0] = piece(std::string_view{outgoing.head}.substr(outgoing.sent));
      pieces[1] = piece(body);
      message.msg_iovlen = 2;
    } else {
      pieces[0] = piece(body.substr(outgoing.sent - outgoing.head.size()));
      message.msg_iovlen = 1;
    }
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent >= 0) {
      outgoing.sent += static_cast<std::size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    return std::unexpected(os_error_text(errno));
  }
  return true;
}

}  // namespace pellory
