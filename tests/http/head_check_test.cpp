/*
 * Runs check_head over request heads given as raw bytes and compares its verdict, put into a few
 * words by describe, with the expected text. Small helpers build the well-formed frame of a
 * request, so that a case shows just the part it varies; cases about line ends or unfinished heads
 * spell out their bytes. A last test checks the two positions a verdict carries, the size of the
 * head and the place of a later minor version, which the words leave out.
 */
#include "http/head_check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pellory {
namespace {

// A verdict in a few words: the refusing status, "unended", or the version
// with "later" when it was read from a later 1.x and "100" when the
// client waits for 100 Continue.
std::string describe(const HeadVerdict& verdict) {
  // The status comes before the size because a head can be refused before it has ended: "GET /
  // HTTP/2.0" with its line end alone must read as 505, not as unended.
  if (verdict.status != 0) return std::to_string(verdict.status);
  if (verdict.size == 0) return "unended";
  // A later minor version is handled as 1.1, so HTTP/1.2 reads "1.1 later". Any version but 10
  // shows as 1.1 here.
  std::string text = verdict.version == 10 ? "1.0" : "1.1";
  if (verdict.later_minor_at) text += " later";
  if (verdict.expects_continue) text += " 100";
  return text;
}

// The fields bring their own line ends, and the last one added here is the empty line that ends
// the head. With empty fields the head is the request line and the empty line.
std::string head(std::string_view request_line, std::string_view fields = "Host: x\r\n") {
  return std::string(request_line) + "\r\n" + std::string(fields) + "\r\n";
}

// The Host is already there, so a refusal comes from the fields under test.
std::string post(std::string_view fields) {
  return head("POST /scan HTTP/1.1", "Host: x\r\n" + std::string(fields));
}

// The statuses tell three kinds of refusal apart: 400 for a malformed or ambiguous head, 505 for a
// well-formed version of another major number, and 501 for a valid transfer coding besides
// chunked. So HTTP/2.0 gives 505 but HTTP/1.10 gives 400, and "gzip, chunked" gives 501 but
// "chunked, gzip" gives 400, since chunked must come last.
TEST(CheckHead, JudgesTheHeadOnItsBytes) {
  struct Case {
    const char* name;
    // The bytes may hold a NUL. The case with one passes the length 17 for its fields, 9 for the
    // Host line and 8 for the other, as a plain literal would end at the NUL.
    std::string bytes;
    std::string verdict;
  };
  // Whatever could make two readers disagree on where the body ends is refused: repeated lengths
  // even when equal, a length beside Transfer-Encoding in either order, and chunked in HTTP/1.0.
  // The length 18446744073709551616 is 2 to the 64th, the first that no longer fits 64 bits. An
  // expected 100 shows up just for a body still to come and a version from 1.1 up. Broken lines
  // are refused as soon as they are complete, while a second Host is refused when the head has
  // ended, so the last case is still unended.
  const Case cases[] = {
      // The request line.
      {"HTTP/1.1", head("GET /a HTTP/1.1"), "1.1"},
      {"HTTP/1.0", head("GET /a HTTP/1.0"), "1.0"},
      {"HTTP/1.2", head("GET /a HTTP/1.2"), "1.1 later"},
      {"HTTP/1.9", head("GET /a HTTP/1.9"), "1.1 later"},
      {"HTTP/2.0", head("GET /a HTTP/2.0"), "505"},
      {"HTTP/5.6", head("GET /a HTTP/5.6"), "505"},
      {"HTTP/0.9", head("GET /a HTTP/0.9"), "505"},
      {"HTTP/9", head("GET / HTTP/9"), "400"},
      {"HTTP/1.10", head("GET / HTTP/1.10"), "400"},
      {"http/1.1", head("GET / http/1.1"), "400"},
      {"no version", head("GET /"), "400"},
      {"no request line", "GARBAGE\r\n\r\n", "400"},
      {"an empty request line", "\r\nHost: x\r\n\r\n", "400"},
      {"a space first", head(" GET / HTTP/1.1"), "400"},
      {"two spaces after the method", head("GET  / HTTP/1.1"), "400"},
      {"a space in the target", head("GET /foo bar/ HTTP/1.1"), "400"},
      {"a control byte in the target", head("GET /\x01 HTTP/1.1"), "400"},
      {"bytes from 128 up in the target", head("GET /\xC3\xA9 HTTP/1.1"), "1.1"},
      {"a method of other bytes", head("G(T / HTTP/1.1"), "400"},
      {"any method token", head("BREW /pot HTTP/1.1"), "1.1"},
      // Line ends.
      {"bare LF in the request line", "GET /a HTTP/1.1\nHost: x\r\n\r\n", "400"},
      {"bare LF after a field", "GET /a HTTP/1.1\r\nHost: x\n\r\n", "400"},
      {"bare LF ends", "GET /a HTTP/1.1\nHost: x\n\n", "400"},
      {"bare CR", "GET /a HTTP/1.1\rHost: x\r\n\r\n", "400"},
      {"bare CR in a value", "GET /a HTTP/1.1\r\nX: a\rb\r\n\r\n", "400"},
      // Field lines.
      {"folded line", head("GET /a HTTP/1.1", "Host: x\r\nX: a\r\n b\r\n"), "400"},
      {"folded with a tab", head("GET /a HTTP/1.1", "Host: x\r\nX: a\r\n\tb\r\n"), "400"},
      {"a space before the first field", head("GET /a HTTP/1.1", " Host: x\r\n"), "400"},
      {"space before the colon", post("Transfer-Encoding : chunked\r\n"), "400"},
      {"tab before the colon", post("Transfer-Encoding\t: chunked\r\n"), "400"},
      {"no colon", head("GET /a HTTP/1.1", "Host: x\r\nGarbage\r\n"), "400"},
      {"no name", head("GET /a HTTP/1.1", "Host: x\r\n: x\r\n"), "400"},
      {"NUL in a value", head("GET /a HTTP/1.1", std::string("Host: x\r\nX: a\0b\r\n", 17)), "400"},
      {"DEL in a value", head("GET /a HTTP/1.1", "Host: x\r\nX: a\x7F\r\n"), "400"},
      {"tabs and bytes from 128 up in a value",
       head("GET /a HTTP/1.1", "Host: x\r\nX: a\tb \xC3\xA9\r\n"), "1.1"},
      // Host.
      {"no Host", head("GET /a HTTP/1.1", ""), "1.1"},
      {"two Hosts", head("GET /a HTTP/1.1", "Host: x\r\nHost: x\r\n"), "400"},
      {"two Hosts in other cases", head("GET /a HTTP/1.1", "host: x\r\nHOST: y\r\n"), "400"},
      {"an empty Host", head("GET /a HTTP/1.1", "Host:\r\n"), "400"},
      {"a Host of spaces", head("GET /a HTTP/1.1", "Host:  \t \r\n"), "400"},
      // Content-Length.
      {"a length", post("Content-Length: 5\r\n"), "1.1"},
      {"a length with spaces", post("Content-Length:  5 \r\n"), "1.1"},
      {"two lengths, longer first", post("Content-Length: 5\r\nContent-Length: 0\r\n"), "400"},
      {"two lengths, shorter first", post("Content-Length: 0\r\nContent-Length: 5\r\n"), "400"},
      {"two equal lengths", post("Content-Length: 5\r\nContent-Length: 5\r\n"), "400"},
      {"a list of lengths", post("Content-Length: 5, 5\r\n"), "400"},
      {"an empty length", post("Content-Length:\r\n"), "400"},
      {"a negative length", post("Content-Length: -1\r\n"), "400"},
      {"a signed length", post("Content-Length: +5\r\n"), "400"},
      {"a hex length", post("Content-Length: 0x5\r\n"), "400"},
      {"a length over 64 bits", post("Content-Length: 18446744073709551616\r\n"), "400"},
      // Transfer-Encoding.
      {"chunked", post("Transfer-Encoding: chunked\r\n"), "1.1"},
      {"Chunked with spaces", post("Transfer-Encoding:  Chunked\t\r\n"), "1.1"},
      {"gzip", post("Transfer-Encoding: gzip\r\n"), "400"},
      {"xchunked", post("Transfer-Encoding: xchunked\r\n"), "400"},
      {"identity", post("Transfer-Encoding: identity\r\n"), "400"},
      {"empty value", post("Transfer-Encoding: \r\n"), "400"},
      {"chunked not last", post("Transfer-Encoding: chunked, gzip\r\n"), "400"},
      {"empty element", post("Transfer-Encoding: , chunked\r\n"), "400"},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n"), "400"},
      {"gzip, chunked", post("Transfer-Encoding: gzip, chunked\r\n"), "501"},
      {"GZip ,<tab>Chunked", post("Transfer-Encoding: GZip ,\tChunked \r\n"), "501"},
      {"gzip, chunked, with 100-continue",
       post("Transfer-Encoding: gzip, chunked\r\nExpect: 100-continue\r\n"), "501"},
      {"gzip, then a length", post("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n"), "400"},
      {"TE.CL", post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"), "400"},
      {"CL.TE", post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"), "400"},
      {"TE.TE, chunked first",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: xchunked\r\n"), "400"},
      {"gzip and chunked in two fields",
       post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), "400"},
      {"chunked in HTTP/1.0",
       head("POST /scan HTTP/1.0", "Host: x\r\nTransfer-Encoding: chunked\r\n"), "400"},
      // Expect.
      {"100-continue with a length", post("Content-Length: 2\r\nExpect: 100-continue\r\n"),
       "1.1 100"},
      {"100-Continue, chunked", post("Expect: 100-Continue\r\nTransfer-Encoding: chunked\r\n"),
       "1.1 100"},
      {"100-continue without a body", post("Content-Length: 0\r\nExpect: 100-continue\r\n"), "1.1"},
      {"100-continue in HTTP/1.0",
       head("POST /scan HTTP/1.0", "Host: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n"),
       "1.0"},
      {"100-continue in HTTP/1.2",
       head("POST /scan HTTP/1.2", "Host: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n"),
       "1.1 later 100"},
      {"another expectation", post("Content-Length: 2\r\nExpect: 200-ok\r\n"), "1.1"},
      // Heads not yet ended, and refusals that show before the end.
      {"nothing", "", "unended"},
      {"half a request line", "GET / HT", "unended"},
      {"a request line without its LF", "GET / HTTP/1.1\r", "unended"},
      {"a request line", "GET / HTTP/1.1\r\n", "unended"},
      {"no empty line yet", "GET / HTTP/1.1\r\nHost: x\r\n", "unended"},
      {"an empty line without its LF", "GET / HTTP/1.1\r\nHost: x\r\n\r", "unended"},
      {"a bad request line alone", "GET /foo bar/ HTTP/1.1\r\n", "400"},
      {"HTTP/2.0 alone", "GET / HTTP/2.0\r\n", "505"},
      {"a bad field before the end", "GET / HTTP/1.1\r\nGarbage\r\n", "400"},
      {"two Hosts before the end", "GET / HTTP/1.1\r\nHost: x\r\nHost: x\r\n", "unended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(check_head(c.bytes)), c.verdict);
  }
}

// The head ends at its first empty line, whatever comes after it; a later
// minor version is found where it stands.
TEST(CheckHead, EndsAtTheFirstEmptyLine) {
  // The length of 22 announces a body, but the size of the head must not include it.
  const std::string first = head("POST /a HTTP/1.3", "Host: x\r\nContent-Length: 22\r\n");
  // What follows would be refused as a head of its own, since HTTP/9 gives 400. The verdict on the
  // first head must not be touched by it, nor by the stray line end bytes after it.
  const HeadVerdict verdict = check_head(first + head("GET /b HTTP/9") + "\n\r");
  // The size counts the empty line too, so it is the offset at which the body starts.
  EXPECT_EQ(verdict.size, first.size());
  ASSERT_TRUE(verdict.later_minor_at);
  // The position is that of the minor digit. In "POST /a HTTP/1.3" the digit is at 15, and 7 back,
  // at 8, the version begins.
  EXPECT_EQ(first.substr(*verdict.later_minor_at - 7, 8), "HTTP/1.3");
}

}  // namespace
}  // namespace pellory
