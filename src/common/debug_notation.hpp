#pragma once
// The debug notation of texts in log lines: escapes that keep one event on
// one line and make hidden characters visible.

#include <string>
#include <string_view>

namespace pellory {

// The text with backslashes and non-printable characters escaped (\n, \t,
// \r, otherwise \u{hex}); printable text, non-ASCII included, stays as is.
// The text must be well-formed UTF-8.
std::string escape_nonprintable(std::string_view text);

// The same, with double quotes escaped too, for text written between them.
std::string escape_quoted(std::string_view text);

// escape_nonprintable for bytes that need not be UTF-8, such as a request
// target: each byte that is not part of a well-formed character is written
// as \x and two hex digits, so its value stays visible.
std::string escape_bytes(std::string_view bytes);

}  // namespace pellory
