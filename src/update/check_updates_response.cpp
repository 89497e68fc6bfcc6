#include "update/check_updates_response.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "update/admin_failure.hpp"

namespace pellory {

namespace {

using Json = nlohmann::json;

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// How far the lexer has read into the body. nlohmann tells the handler no
// position, so faults that the handler finds take theirs from here.
struct ReadProgress {
  std::size_t bytes = 0;
  bool at_end = false;  // the lexer has asked for a byte past the last one
};

// Hands the body to the lexer byte by byte and records its progress.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at;
  ReadProgress* progress;

  reference operator*() const { return *at; }

  CountingIterator& operator++() {
    ++at;
    ++progress->bytes;
    return *this;
  }

  // The lexer's input compares with the end before each byte it takes and
  // nowhere else, so the first equality is its attempt to read past the end.
  bool operator==(const CountingIterator& other) const {
    if (at != other.at) return false;
    progress->at_end = true;
    return true;
  }
};

// " at line L, column C" for the last of the first `offset` bytes, counted the
// way nlohmann counts for its own errors: lines from 1, the column as the
// number of bytes read on that line.
std::string position_text(std::string_view body, std::size_t offset) {
  const std::string_view read = body.substr(0, offset);
  const auto newlines = std::ranges::count(read, '\n');
  const std::size_t line_start = read.rfind('\n') + 1;  // npos + 1 is 0
  return fmt::format(" at line {}, column {}", newlines + 1, read.size() - line_start);
}

// nlohmann's texts begin with "[json.exception.<kind>.<id>] ".
std::string without_exception_name(std::string text) {
  if (text.starts_with('[')) text.erase(0, text.find("] ") + 2);
  return text;
}

// nlohmann quotes the whole token it was reading, which in a large body can
// be megabytes long; the description keeps its last bytes.
std::string shortened_last_read(std::string text) {
  constexpr std::string_view marker = "; last read: '";
  constexpr std::size_t KEPT = 40;
  const auto start = text.find(marker);
  if (start == std::string::npos || !text.ends_with('\'')) return text;
  const std::size_t token = start + marker.size();
  const std::size_t length = text.size() - 1 - token;
  if (length > KEPT) text.replace(token, length - KEPT, "...");
  return text;
}

// Where the next value goes.
enum class Slot { response, packages, package, name, display_name, skipped };

// Which of the decoded records the lexer is inside.
enum class Record { none, response, package };

std::string_view expected_type(Slot slot) {
  switch (slot) {
    case Slot::packages: return "an array";
    case Slot::name:
    case Slot::display_name: return "a string";
    default: return "an object";
  }
}

Slot slot_for_key(Record record, std::string_view key) {
  if (record == Record::response) return key == "packages" ? Slot::packages : Slot::skipped;
  if (key == "name") return Slot::name;
  if (key == "display_name") return Slot::display_name;
  return Slot::skipped;
}

// Builds the records straight from nlohmann's events. A skipped value is
// followed only by the depth of its open containers, so neither its size nor
// its nesting costs memory; keys inside it are not checked for duplicates, as
// nothing of it is read. Keys of the two records go in ordered sets, whose cost
// stays logarithmic whatever keys a device sends.
struct ResponseReader {
  std::string_view body;
  const ReadProgress& progress;
  CheckUpdatesResponse response{};
  std::string error{};

  // Stays `skipped` for as long as a skipped value is open, as its keys are not read.
  Slot next = Slot::response;
  Record record = Record::none;
  std::size_t skip_depth = 0;  // containers open in the skipped value
  std::set<std::string, std::less<>> response_keys{};
  std::set<std::string, std::less<>> package_keys{};
  UpdatablePackage package{};

  bool fail(std::string_view fault, std::size_t offset) {
    error = fmt::format("{}{}", fault, position_text(body, offset));
    return false;
  }

  bool scalar(std::string_view type, std::size_t offset) {
    if (next == Slot::skipped) return true;
    return fail(fmt::format("invalid type: {}, expected {}", type, expected_type(next)), offset);
  }

  bool null() { return scalar("null", progress.bytes); }
  bool boolean(bool) { return scalar("boolean", progress.bytes); }
  // Required by nlohmann's handler interface; JSON text has no binary values.
  bool binary(Json::binary_t&) { return scalar("binary", progress.bytes); }
  bool number_integer(Json::number_integer_t) { return number(); }
  bool number_unsigned(Json::number_unsigned_t) { return number(); }
  bool number_float(Json::number_float_t, const std::string&) { return number(); }

  // The lexer ends a number by reading the byte after it and putting it back;
  // the number itself ends one byte earlier unless that read met the end.
  bool number() { return scalar("number", progress.at_end ? progress.bytes : progress.bytes - 1); }

  bool string(std::string& value) {
    if (next != Slot::name && next != Slot::display_name) return scalar("string", progress.bytes);
    (next == Slot::name ? package.name : package.display_name) = std::move(value);
    return true;
  }

  bool start_object(std::size_t) {
    if (next == Slot::skipped) {
      ++skip_depth;
      return true;
    }
    if (next == Slot::response) {
      record = Record::response;
      return true;
    }
    if (next != Slot::package) return scalar("object", progress.bytes);
    record = Record::package;
    package = {};
    package_keys.clear();
    return true;
  }

  bool key(std::string& key) {
    if (skip_depth > 0) return true;
    auto& keys = record == Record::response ? response_keys : package_keys;
    const auto [place, added] = keys.insert(std::move(key));
    // Quoted as JSON, so that a key with quotes or control characters reads
    // unambiguously, and cut, as a device may send a key of any length.
    if (!added)
      return fail(fmt::format("duplicate key {}", device_text(Json(*place).dump())), progress.bytes);
    next = slot_for_key(record, *place);
    return true;
  }

  bool end_object() {
    if (skip_depth > 0) {
      --skip_depth;
      return true;
    }
    if (record == Record::response) {
      if (!response_keys.contains("packages")) return fail(R"(missing key "packages")", progress.bytes);
      record = Record::none;
      return true;
    }
    for (const std::string_view required : {"name", "display_name"}) {
      if (!package_keys.contains(required))
        return fail(fmt::format("missing key \"{}\"", required), progress.bytes);
    }
    response.packages.push_back(std::move(package));
    record = Record::none;
    next = Slot::package;
    return true;
  }

  bool start_array(std::size_t) {
    if (next == Slot::skipped) {
      ++skip_depth;
      return true;
    }
    if (next != Slot::packages) return scalar("array", progress.bytes);
    next = Slot::package;
    return true;
  }

  bool end_array() {
    if (skip_depth > 0) --skip_depth;
    else record = Record::response;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const Json::exception& fault) {
    // A number too large for a double comes back whole in the text, however
    // many digits it has.
    error = device_text(shortened_last_read(without_exception_name(fault.what())));
    // Only syntax errors carry their position; a number too large for a double does not.
    if (dynamic_cast<const Json::parse_error*>(&fault) == nullptr) error += position_text(body, position);
    return false;
  }
};

}  // namespace

std::expected<CheckUpdatesResponse, std::string> decode_check_updates_response(std::string_view body) {
  // nlohmann's text for a body that ends (or reaches a NUL byte, which it
  // takes for the end) before its first byte changed between its versions
  // 3.11.2 and 3.11.3, so these two get texts of their own.
  if (body.empty()) return std::unexpected("empty body");
  if (body.front() == '\0') return std::unexpected("unexpected NUL byte" + position_text(body, 1));
  // nlohmann would skip the mark silently, but it is not JSON whitespace.
  if (body.starts_with(BYTE_ORDER_MARK))
    return std::unexpected("unexpected byte order mark" + position_text(body, 1));

  ReadProgress progress;
  ResponseReader reader{body, progress};
  const CountingIterator first{body.data(), &progress};
  const CountingIterator last{body.data() + body.size(), &progress};
  try {
    if (!Json::sax_parse(first, last, &reader)) return std::unexpected(std::move(reader.error));
  } catch (const std::exception& fault) {
    // Only running out of memory can get here; it must not reach the caller as an exception.
    return std::unexpected(std::string(fault.what()));
  }

  // The lexer takes a NUL byte for the end of the input and so would accept one after the value.
  if (!progress.at_end) return std::unexpected("unexpected NUL byte" + position_text(body, progress.bytes));
  return std::move(reader.response);
}

}  // namespace pellory
