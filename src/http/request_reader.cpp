#include "http/request_reader.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstring>

#include "common/ascii.hpp"
#include "http/request_framing.hpp"

namespace pellory {

namespace {

namespace http = boost::beast::http;
using Parser = http::request_parser<http::string_body>;

// Empty lines skipped before a request line, as some clients send one after
// a request's body.
constexpr unsigned EMPTY_LINE_LIMIT = 2;
// The most that one read takes.
constexpr std::size_t READ_SIZE = 16 * 1024;

ReadStep step(ReadStep::Kind kind) { return ReadStep{kind, 0, {}}; }

}  // namespace

struct RequestReader::Parsing {
  Parser parser;
  // Taken when the head is whole: the parser adds a trailer's fields to them,
  // and places each after the head's fields of the same name.
  std::vector<std::pair<std::string, std::string>> headers;
  bool continue_due = false;
};

RequestReader::RequestReader(ReadLimits limits) : limits_(limits) {}
RequestReader::~RequestReader() = default;
RequestReader::RequestReader(RequestReader&&) noexcept = default;
RequestReader& RequestReader::operator=(RequestReader&&) noexcept = default;

// The buffer holds at most header_limit bytes not yet taken (more is
// refused) and room for one read.
std::span<char> RequestReader::space() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (buffer_.size() - end_ < READ_SIZE && begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() - end_ < READ_SIZE)
    buffer_.resize(std::min(end_ + READ_SIZE, limits_.header_limit + READ_SIZE));
  return {buffer_.data() + end_, buffer_.size() - end_};
}

void RequestReader::commit(std::size_t size) { end_ += size; }

void RequestReader::end_of_input() { input_ended_ = true; }

void RequestReader::consume(std::size_t size) { begin_ += size; }

ReadStep RequestReader::refuse(unsigned status) {
  final_ = ReadStep{ReadStep::Kind::Refuse, status, {}};
  parsing_.reset();
  return *final_;
}

ReadStep RequestReader::next() {
  if (final_) return *final_;
  return parsing_ ? read_body() : read_head();
}

// Each line is checked once its line break has come. A bare line feed is
// refused, not taken as a line end as a recipient may (RFC 9112 section
// 2.2): every browser ends lines with CRLF, and a proxy that reads a bare
// LF differently would see a head end, and so a request, where this server
// sees none. A bare carriage return is refused for the same reason.
ReadStep RequestReader::read_head() {
  std::string_view bytes = unread();
  for (; line_start_ == 0 && empty_lines_ < EMPTY_LINE_LIMIT && bytes.starts_with("\r\n");
       ++empty_lines_) {
    consume(2);
    bytes = unread();
  }
  for (std::size_t i = scanned_; i < bytes.size(); ++i) {
    if (i >= limits_.header_limit) return refuse(431);
    if (bytes[i] == '\n') return refuse(400);
    if (bytes[i] != '\r') continue;
    if (i + 1 == bytes.size()) break;  // the line feed may come with the next read
    if (bytes[i + 1] != '\n') return refuse(400);
    std::string_view line = bytes.substr(line_start_, i - line_start_);
    if (line_start_ == 0) {
      request_line_ = read_request_line(line);
      if (request_line_.status != 0) return refuse(request_line_.status);
    } else if (line.empty()) {
      return head_complete(i + 2);
    } else if (line.front() == ' ' || line.front() == '\t') {
      // Obsolete line folding, which the parser would join without a trace.
      return refuse(400);
    }
    line_start_ = i + 2;
    ++i;
  }
  scanned_ = bytes.size() - (bytes.ends_with('\r') ? 1 : 0);
  if (input_ended_) return bytes.empty() ? step(ReadStep::Kind::End) : refuse(400);
  return step(ReadStep::Kind::NeedMore);
}

ReadStep RequestReader::head_complete(std::size_t size) {
  char* head = buffer_.data() + begin_;
  // The parser knows HTTP/1.0 and 1.1 only; a later 1.x is read as 1.1.
  if (request_line_.version == 11) head[request_line_.minor_at] = '1';
  empty_lines_ = 0;
  line_start_ = 0;
  scanned_ = 0;

  parsing_ = std::make_unique<Parsing>();
  Parser& parser = parsing_->parser;
  parser.header_limit(static_cast<std::uint32_t>(limits_.header_limit));
  parser.body_limit(limits_.body_limit);
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::const_buffer(head, size), ec);
  consume(size);
  if (ec == http::error::header_limit) return refuse(431);
  if (ec == http::error::body_limit) return refuse(413);  // a Content-Length over it
  if (ec) return refuse(400);

  const auto& header = parser.get();
  std::vector<std::string_view> transfer_encodings, hosts;
  for (const auto& field : header) {
    parsing_->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (field.name() == http::field::transfer_encoding) transfer_encodings.push_back(field.value());
    if (field.name() == http::field::host) hosts.push_back(field.value());
  }
  if (unsigned status = transfer_encoding_refusal(
          transfer_encodings, header.count(http::field::content_length) > 0, header.version()))
    return refuse(status);
  if (unsigned status = host_refusal(hosts)) return refuse(status);
  // Beast never sends the interim answer itself; the client waits for it.
  parsing_->continue_due = header.version() == 11 && !parser.is_done() &&
                           ascii_iequals(header[http::field::expect], "100-continue");
  return read_body();
}

// Body bytes go to the parser as they come; what it cannot take yet (an
// unfinished chunk line or trailer) stays buffered, up to header_limit.
ReadStep RequestReader::read_body() {
  Parser& parser = parsing_->parser;
  if (parsing_->continue_due) {
    parsing_->continue_due = false;
    return step(ReadStep::Kind::Continue);
  }
  while (!parser.is_done()) {
    std::string_view bytes = unread();
    boost::system::error_code ec;
    std::size_t used =
        bytes.empty() ? 0 : parser.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    consume(used);
    if (ec == http::error::body_limit) return refuse(413);
    if (ec && ec != http::error::need_more) return refuse(400);
    if (used > 0 && !ec) continue;
    if (buffered() >= limits_.header_limit) return refuse(400);
    if (input_ended_) return final_.emplace(step(ReadStep::Kind::End));
    return step(ReadStep::Kind::NeedMore);
  }
  auto message = parser.release();
  ReadStep done{ReadStep::Kind::Request, 0,
                {std::string(message.method_string()), std::string(message.target()),
                 std::move(parsing_->headers), std::move(message.body()), message.version(),
                 message.keep_alive()}};
  parsing_.reset();
  return done;
}

}  // namespace pellory
