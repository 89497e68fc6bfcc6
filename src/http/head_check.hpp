#pragma once
// The check of a request head, made on its bytes alone before the HTTP
// parser reads it: the request line, the line ends, the Host field and the
// body's framing. Where a client (or a proxy before this server) could see
// a request end elsewhere than the server does, the head is refused and its
// connection closed, so no hidden request is read from it.

#include <cstddef>
#include <optional>
#include <string_view>

namespace pellory {

// What a head says, or the status refusing it.
struct HeadVerdict {
  unsigned status = 0;    // the status refusing the head, or 0
  std::size_t size = 0;   // the head's bytes with its empty line; 0 while it has not ended
  unsigned version = 11;  // 10 or 11; a later HTTP/1 minor version reads as 11
  // Where the minor version's digit of a later HTTP/1 version stands.
  std::optional<std::size_t> later_minor_at;
  // The client waits for "100 Continue" before it sends the body.
  bool expects_continue = false;
};

// Checks the bytes of a head from its request line on; bytes after the
// empty line that ends it (a body, the next request) are not looked at.
// Lines are checked in order, each once its line break has come, so a head
// refused on its first lines is refused with the same status whatever
// follows; the fields are counted once the head has ended.
//
// Refused with 400: a line break other than CRLF; a request line that is
// not a method token, one space, a target of visible bytes, one space and
// "HTTP/" digit "." digit; a folded line; a field line without a token
// before its colon or with control bytes in its value; more than one Host
// or an empty one; a Content-Length that is not one field of digits; a
// Transfer-Encoding other than one field whose codings end with one
// "chunked" (letter case and spaces ignored), or with Content-Length, or
// in HTTP/1.0. Refused with 501: codings before "chunked" (this server
// decodes none). Refused with 505: a major version other than 1.
// No Host at all passes: the request loop turns away every request that
// does not name this server.
HeadVerdict check_head(std::string_view bytes);

}  // namespace pellory
