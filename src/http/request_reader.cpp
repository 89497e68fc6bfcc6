#include "http/request_reader.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstring>

#include "http/head_check.hpp"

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
ReadStep refusal(unsigned status) { return ReadStep{ReadStep::Kind::Refuse, status, {}}; }

}  // namespace

struct RequestReader::Parsing {
  Parser parser;
  // Taken when the head is whole: the parser adds a trailer's fields to them,
  // and places each after the head's fields of the same name.
  std::vector<std::pair<std::string, std::string>> headers;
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

ReadStep RequestReader::finish(ReadStep last) {
  phase_ = Phase::Over;
  final_ = last;
  parsing_.reset();
  return final_;
}

ReadStep RequestReader::next() {
  switch (phase_) {
    case Phase::Head: return read_head();
    case Phase::Continue:
      // Beast never sends the interim answer itself; the client waits for it.
      phase_ = Phase::Body;
      return step(ReadStep::Kind::Continue);
    case Phase::Body: return read_body();
    case Phase::Over: break;
  }
  return final_;
}

// The new bytes are scanned once for the line breaks where the head's
// verdict can change: the end of the request line (a bad one is refused
// before the rest of the head comes), a break that is not CRLF, and the
// empty line that ends the head. At those check_head judges the head so
// far; a line that never ends is refused at header_limit.
ReadStep RequestReader::read_head() {
  std::string_view bytes = unread();
  for (; line_start_ == 0 && empty_lines_ < EMPTY_LINE_LIMIT && bytes.starts_with("\r\n");
       ++empty_lines_) {
    consume(2);
    bytes = unread();
  }
  for (std::size_t i = scanned_; i < bytes.size(); ++i) {
    if (i >= limits_.header_limit) return finish(refusal(431));
    if (bytes[i] != '\r' && bytes[i] != '\n') continue;
    if (bytes[i] == '\r' && i + 1 == bytes.size()) break;  // the line feed may come next
    const bool crlf = bytes[i] == '\r' && bytes[i + 1] == '\n';
    const bool verdict_due = !crlf || line_start_ == 0 || i == line_start_;
    const std::size_t checked = i + (bytes[i] == '\r' ? 2 : 1);
    if (crlf) line_start_ = checked;
    i = checked - 1;
    if (!verdict_due) continue;
    const HeadVerdict verdict = check_head(bytes.substr(0, checked));
    if (verdict.status != 0) return finish(refusal(verdict.status));
    if (verdict.size != 0) return start_parsing(bytes.substr(0, verdict.size), verdict);
  }
  scanned_ = bytes.size() - (bytes.ends_with('\r') ? 1 : 0);
  if (input_ended_) return finish(bytes.empty() ? step(ReadStep::Kind::End) : refusal(400));
  return step(ReadStep::Kind::NeedMore);
}

ReadStep RequestReader::start_parsing(std::string_view head, const HeadVerdict& verdict) {
  empty_lines_ = 0;
  line_start_ = 0;
  scanned_ = 0;
  parsing_ = std::make_unique<Parsing>();
  Parser& parser = parsing_->parser;
  parser.header_limit(static_cast<std::uint32_t>(limits_.header_limit));
  parser.body_limit(limits_.body_limit);
  parser.eager(true);
  // The parser takes HTTP/1.0 and 1.1 only, so a later 1.x goes to it as
  // 1.1, in a copy: the received bytes stay as they came.
  std::string as_1_1;
  if (verdict.later_minor_at) {
    as_1_1 = head;
    as_1_1[*verdict.later_minor_at] = '1';
    head = as_1_1;
  }
  boost::system::error_code ec;
  parser.put(boost::asio::const_buffer(head.data(), head.size()), ec);
  consume(head.size());
  if (ec == http::error::header_limit) return finish(refusal(431));
  if (ec == http::error::body_limit) return finish(refusal(413));  // a Content-Length over it
  if (ec) return finish(refusal(400));
  for (const auto& field : parser.get())
    parsing_->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  phase_ = verdict.expects_continue ? Phase::Continue : Phase::Body;
  return next();
}

// Body bytes go to the parser as they come; what it cannot take yet (an
// unfinished chunk line or trailer) stays buffered, up to header_limit.
ReadStep RequestReader::read_body() {
  Parser& parser = parsing_->parser;
  while (!parser.is_done()) {
    std::string_view bytes = unread();
    boost::system::error_code ec;
    std::size_t used =
        bytes.empty() ? 0 : parser.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    consume(used);
    if (ec == http::error::body_limit) return finish(refusal(413));
    if (ec && ec != http::error::need_more) return finish(refusal(400));
    if (used > 0 && !ec) continue;
    if (buffered() >= limits_.header_limit) return finish(refusal(400));
    if (input_ended_) return finish(step(ReadStep::Kind::End));
    return step(ReadStep::Kind::NeedMore);
  }
  auto message = parser.release();
  ReadStep done{ReadStep::Kind::Request, 0,
                {std::string(message.method_string()), std::string(message.target()),
                 std::move(parsing_->headers), std::move(message.body()), message.version(),
                 message.keep_alive()}};
  parsing_.reset();
  phase_ = Phase::Head;
  return done;
}

}  // namespace pellory
