/*
 * Replaces special characters in a single pass over the input, so the "&" of a reference just
 * written is not escaped again.
 */
#include "web/escape_html.hpp"

namespace pellory {

namespace {

std::string_view reference(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#x27;";
    case '/': return "&#x2f;";
    default: return {};
  }
}

}  // namespace

void append_escaped_html(std::string& out, std::string_view text) {
  // Copies the runs between special characters whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view replacement = reference(text[i]);
    if (replacement.empty()) continue;
    // For "a<b" this appends "a" at i = 1, then "&lt;", and run becomes 2; the append after the
    // loop adds "b".
    out.append(text.substr(run, i - run));
    out.append(replacement);
    run = i + 1;
  }
  out.append(text.substr(run));
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_html(out, text);
  return out;
}

}  // namespace pellory
