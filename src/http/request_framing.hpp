#pragma once
// Checks of a request head that the HTTP parser leaves out, made before any
// byte of the body is read: where a client (or a proxy before this server)
// could see a request end elsewhere than the server does, the request is
// refused and its connection closed, so no hidden request is read from it.

#include <cstddef>
#include <string_view>
#include <vector>

namespace pellory {

// The status refusing a request with these Transfer-Encoding field values,
// or 0 when its framing is accepted. Accepted: no Transfer-Encoding, or one
// field whose comma-separated codings are exactly one "chunked" (letter case
// and spaces around it ignored), in HTTP/1.1 without Content-Length. A known
// framing with codings this server cannot decode before "chunked" gets 501;
// everything else (other codings, "chunked" not last, empty elements, the
// field twice, with Content-Length, in HTTP/1.0) gets 400.
unsigned transfer_encoding_refusal(const std::vector<std::string_view>& transfer_encodings,
                                   bool has_content_length, unsigned version);

// What a request line (without its line break) says: the status refusing
// it, or 0 and the HTTP version it asks for. Refused with 400: a line that
// is not a method token, one space, a target of visible bytes, one space
// and "HTTP/" digit "." digit. Refused with 505: a major version other than
// 1. A later minor version of HTTP/1 is read as HTTP/1.1, as a server that
// knows only 1.1 must.
struct RequestLine {
  unsigned status = 0;
  unsigned version = 11;  // 10 or 11
  std::size_t minor_at = 0;  // where the minor version's digit is in the line
};
RequestLine read_request_line(std::string_view line);

// The status refusing a request with these Host field values, or 0: more
// than one field, or an empty one, gets 400. None at all is left to the
// request loop, which turns away every request that does not name this
// server.
unsigned host_refusal(const std::vector<std::string_view>& hosts);

}  // namespace pellory
