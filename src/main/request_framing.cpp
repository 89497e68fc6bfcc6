/*
 * Judges from the head alone whether a request's end is unambiguous. The encoding check splits the
 * one permitted field into trimmed views of the caller's text, then tests the codings in order, so
 * 501 is reached only after the 400 cases are ruled out. The folding check scans the raw head
 * separately.
 */
#include "main/request_framing.hpp"

#include "common/ascii.hpp"

namespace pellory {

namespace {

std::string_view trim_spaces(std::string_view text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The text after the last comma is added even when empty, so the result has at least one element
// and back() is valid: "gzip,,chunked" gives "gzip", "" and "chunked".
std::vector<std::string_view> split_list(std::string_view list) {
  std::vector<std::string_view> elements;
  for (size_t comma; (comma = list.find(',')) != std::string_view::npos;
       list.remove_prefix(comma + 1))
    elements.push_back(trim_spaces(list.substr(0, comma)));
  elements.push_back(trim_spaces(list));
  return elements;
}

}  // namespace

unsigned transfer_encoding_refusal(const std::vector<std::string_view>& transfer_encodings,
                                   bool has_content_length, unsigned version) {
  if (transfer_encodings.empty()) return 0;
  // HTTP/1.0 has no transfer codings; with a length as well, either could
  // be the one a client or proxy went by.
  if (transfer_encodings.size() > 1 || has_content_length || version < 11) return 400;
  std::vector<std::string_view> codings = split_list(transfer_encodings.front());
  for (std::string_view coding : codings)
    if (coding.empty()) return 400;
  if (!ascii_iequals(codings.back(), "chunked")) return 400;
  if (codings.size() == 1) return 0;
  for (size_t i = 0; i + 1 < codings.size(); ++i)
    if (ascii_iequals(codings[i], "chunked")) return 400;  // chunked twice
  return 501;
}

bool has_folded_line(std::string_view head) {
  // The size bound keeps head[end + 2] in range when the head ends with its line break.
  for (size_t end = head.find("\r\n"); end != std::string_view::npos && end + 2 < head.size();
       end = head.find("\r\n", end + 2)) {
    if (head[end + 2] == ' ' || head[end + 2] == '\t') return true;
  }
  return false;
}

}  // namespace pellory
