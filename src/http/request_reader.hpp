#pragma once
// Reading requests from the bytes of one connection: the head is checked
// (check_head) once its request line has come, so that a malformed one is
// refused at once, and again when it is whole, before the HTTP parser
// reads it; the body follows through the parser. Every limit bounds the
// bytes held, so a client that never ends a line, a chunk header or a
// trailer is refused instead of growing the buffer.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellory {

struct HeadVerdict;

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
  ReadStep start_parsing(std::string_view head, const HeadVerdict& verdict);
  ReadStep read_body();
  ReadStep finish(ReadStep step);

  enum class Phase {
    Head,      // the head is read and checked
    Continue,  // the head was sound; "100 Continue" is due before the body
    Body,      // the parser reads the body
    Over,      // refused, or the input ended: final_ says which
  };

  ReadLimits limits_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // first byte not yet taken
  std::size_t end_ = 0;    // end of the received bytes
  bool input_ended_ = false;
  Phase phase_ = Phase::Head;
  ReadStep final_;
  // The head being read, in bytes from begin_.
  unsigned empty_lines_ = 0;
  std::size_t line_start_ = 0;
  std::size_t scanned_ = 0;
  std::unique_ptr<Parsing> parsing_;  // in the phases Continue and Body
};

}  // namespace pellory
