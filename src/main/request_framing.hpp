#pragma once
// Checks of a request head that the HTTP parser leaves out, made before any
// byte of the body is read: where a client (or a proxy before this server)
// could see a request end elsewhere than the server does, the request is
// refused and its connection closed, so no hidden request is read from it.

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

// Whether a line of the head after the request line starts with a space or
// a tab: obsolete line folding, which parsers join into the line before.
// The head runs from the request line to the line break of its last field.
bool has_folded_line(std::string_view head);

}  // namespace pellory
