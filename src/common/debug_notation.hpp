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

}  // namespace pellory
