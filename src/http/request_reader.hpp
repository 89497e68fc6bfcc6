#pragma once
// Reading requests from the bytes of one connection: the head is checked
// line by line as its bytes come, so that a malformed one is refused at
// once, and handed to the HTTP parser only when it is whole; the body
// follows through the parser. Every limit bounds the bytes held, so a
// client that never ends a line, a chunk header or a trailer is refused
// instead of growing the buffer.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request_framing.hpp"

namespace pellory {

struct ReadLimits {
  std::size_t header_limit;  // bytes of a head, and of any chunk line or trailer section
  std::size_t body_limit;    // bytes of a body, after any chunked framing is taken off
};

// A request as read: only the fields of its head (a chunked body's trailer
// fields are never taken for header fields).
struct ReadRequest {
  std::string method;
  std::string target;  // exactly as written in the request line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  unsigned version = 11;  // 10 or 11
  bool keep_alive = true;
};

struct ReadStep {
  enum class Kind {
    NeedMore,  // read more bytes into space()
    Continue,  // the client waits for "100 Continue" before it sends the body
    Request,   // a whole request
    Refuse,    // answer status and read no more
    End,       // the client ended its side; nothing to answer
  };
  Kind kind = Kind::NeedMore;
  unsigned status = 0;
  ReadRequest request;
};

class RequestReader {
 public:
  explicit RequestReader(ReadLimits limits);
  ~RequestReader();
  RequestReader(RequestReader&&) noexcept;
  RequestReader& operator=(RequestReader&&) noexcept;

  // Room for the next bytes of the connection; commit says how many came.
  std::span<char> space();
  void commit(std::size_t size);
  // The client will send nothing more.
  void end_of_input();

  // What the bytes so far make of the next request. After Refuse and End
  // it stays there; after Request it goes on with the bytes that follow.
  ReadStep next();

  // Bytes received and not yet taken into a request.
  std::size_t buffered() const { return end_ - begin_; }

 private:
  struct Parsing;
  std::string_view unread() const { return {buffer_.data() + begin_, end_ - begin_}; }
  void consume(std::size_t size);
  ReadStep read_head();
  ReadStep head_complete(std::size_t size);
  ReadStep read_body();
  ReadStep refuse(unsigned status);

  ReadLimits limits_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // first byte not yet taken
  std::size_t end_ = 0;    // end of the received bytes
  bool input_ended_ = false;
  std::optional<ReadStep> final_;
  // The head being read, in bytes from begin_.
  unsigned empty_lines_ = 0;
  std::size_t line_start_ = 0;
  std::size_t scanned_ = 0;
  RequestLine request_line_;  // checked once its line is whole
  std::unique_ptr<Parsing> parsing_;  // once the head is whole, until the request is
};

}  // namespace pellory
