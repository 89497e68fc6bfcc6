/*
 * Checks the head written for an answer and the sending of head and body over a real socket. The
 * head test compares whole heads as text, with the date masked. The sending test connects two
 * loopback sockets with small buffers, reads slowly in a second thread, and calls send_more on the
 * same OutgoingAnswer until it reports the end, waiting for room in between.
 */
#include "http/answer_writing.hpp"

#include <poll.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>

#include "web/index_page.hpp"
#include "web/static_files.hpp"

namespace pellory {
namespace {

// The head with its Date value, which the clock decides, replaced by "D".
std::string head_without_date(const HttpAnswer& answer, unsigned version, bool keep_alive) {
  // The pattern spells out the whole date format, so a malformed or missing Date is not replaced
  // and the comparison fails. The line ends it matches are put back by the replacement.
  static const std::regex DATE{"\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                               "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                               "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT\r\n"};
  return std::regex_replace(answer_head(answer, version, keep_alive), DATE, "\r\nDate: D\r\n");
}

// The server's headers before the answer's own, the same on every answer.
const std::string SERVERS =
    "Date: D\r\nServer: pellory-connect\r\nCross-Origin-Resource-Policy: same-origin\r\n";

// Connection appears just where the wish differs from the version's default: close on HTTP/1.1,
// keep-alive on HTTP/1.0. The other two combinations have no such line.
TEST(AnswerHead, HasTheStatusLineTheAnswersHeadersAndTheServersOwn) {
  struct Case {
    const char* name;
    HttpAnswer answer;
    // Major and minor digit together: 11 is HTTP/1.1, 10 is HTTP/1.0.
    unsigned version;
    bool keep_alive;
    std::string head;
  };
  const std::string file = "0123456789";
  const Case cases[] = {
      {"heartbeat", empty_answer(200), 11, true,
       "HTTP/1.1 200 OK\r\n" + SERVERS + "Content-Length: 0\r\n\r\n"},
      {"closing", empty_answer(404), 11, false,
       "HTTP/1.1 404 Not Found\r\n" + SERVERS + "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0 closing", empty_answer(400), 10, false,
       "HTTP/1.0 400 Bad Request\r\n" + SERVERS + "Content-Length: 0\r\n\r\n"},
      {"HTTP/1.0 keep-alive", empty_answer(403), 10, true,
       "HTTP/1.0 403 Forbidden\r\n" + SERVERS +
       "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {"redirect", HttpAnswer{303, {{"Location", "/?msg=a%20b"}}, {}}, 11, true,
       "HTTP/1.1 303 See Other\r\n" + SERVERS +
       "Location: /?msg=a%20b\r\nContent-Length: 0\r\n\r\n"},
      // One Content-Type, the frame headers, and no nosniff: the served files
      // have no Content-Type, which nosniff would make browsers refuse.
      {"page", index_page_answer("<p>hi</p>"), 11, true,
       "HTTP/1.1 200 OK\r\n" + SERVERS +
       "Content-Type: text/html; charset=utf-8\r\nX-Frame-Options: DENY\r\n"
       "Content-Security-Policy: frame-ancestors 'none'\r\nContent-Length: 9\r\n\r\n"},
      {"served file", file_answer(file), 11, true,
       "HTTP/1.1 200 OK\r\n" + SERVERS + "Content-Length: 10\r\n\r\n"},
      {"body too large", empty_answer(413), 11, false,
       "HTTP/1.1 413 Payload Too Large\r\n" + SERVERS +
       "Content-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(head_without_date(c.answer, c.version, c.keep_alive), c.head);
  }
}

// A connected pair of loopback TCP sockets: the writing end non-blocking
// with a small send buffer, so that an answer takes many partial writes.
struct SocketPair {
  // A value of -1 marks an end not opened yet, which the destructor skips when connect_pair
  // stopped halfway.
  int writer = -1;
  int reader = -1;
  ~SocketPair() {
    if (writer >= 0) ::close(writer);
    if (reader >= 0) ::close(reader);
  }
};

::testing::AssertionResult connect_pair(SocketPair& pair) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // port 0: any free one
  socklen_t length = sizeof address;
  int small = 4096;
  // The chain stops at the first failure, so no later call uses a bad descriptor. getsockname
  // fetches the port that bind picked, for connect to use. The receive buffer is set before
  // connect because TCP settles its window scaling in the handshake. One thread can connect and
  // then accept, since the kernel completes the connection in the listen queue.
  bool ok = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            (pair.reader = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) >= 0 &&
            ::setsockopt(pair.reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) == 0 &&
            ::connect(pair.reader, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            (pair.writer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0 &&
            ::setsockopt(pair.writer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0;
  if (listener >= 0) ::close(listener);
  return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "no socket pair";
}

// Reads size bytes in small pieces, as a slow client does.
std::string read_slowly(int fd, std::size_t size) {
  std::string bytes;
  char piece[1000];
  while (bytes.size() < size) {
    // End of stream and errors both end the loop; the caller notices by the missing bytes.
    ssize_t n = ::read(fd, piece, sizeof piece);
    if (n <= 0) break;
    bytes.append(piece, static_cast<std::size_t>(n));
  }
  return bytes;
}

TEST(SendMore, SendsHeadAndBodyWholeThroughManyPartialWrites) {
  std::string page(300'000, '\0');
  // The period of 23 does not divide the usual block sizes: losing or repeating 4096 bytes shifts
  // the pattern by 2 letters, so the comparison of the bodies shows it.
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>('a' + i % 23);
  std::optional<std::string_view> stylesheet = find_static_file("/css/bootstrap.min.css");
  ASSERT_TRUE(stylesheet);
  struct Case {
    const char* name;
    HttpAnswer answer;
  };
  const Case cases[] = {
      {"body from memory", HttpAnswer{200, {{"Content-Type", "text/html; charset=utf-8"}}, page}},
      {"served file", file_answer(*stylesheet)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    ASSERT_TRUE(connect_pair(pair));
    std::string head = answer_head(c.answer, 11, true);
    std::size_t size = head.size() + body_bytes(c.answer).size();
    // The reader needs its own thread, as the small buffers fill long before the answer is out. It
    // is told the size because the connection stays open and no end of stream would stop it.
    auto received = std::async(std::launch::async, read_slowly, pair.reader, size);
    OutgoingAnswer outgoing{head, c.answer};
    std::expected<bool, std::string> sent;
    // An error or true ends the loop; false means that the socket is full and the rest must wait
    // until poll reports room, for 5 s at most.
    while ((sent = send_more(pair.writer, outgoing)) && !*sent) {
      pollfd room{pair.writer, POLLOUT, 0};
      ASSERT_EQ(::poll(&room, 1, 5000), 1);
    }
    ASSERT_TRUE(sent) << sent.error();
    std::string bytes = received.get();
    // This must hold before the substr below, which throws when the bytes are fewer than the head.
    ASSERT_EQ(bytes.size(), size);
    EXPECT_EQ(bytes.substr(head.size()), body_bytes(c.answer));
    EXPECT_TRUE(bytes.starts_with("HTTP/1.1 200 OK\r\n"));
  }
}

}  // namespace
}  // namespace pellory
