#pragma once
// Only the tool's own page may use the server. Any web site the user visits
// could otherwise post to it, or read it through a DNS name rebound to
// 127.0.0.1.

#include <cstdint>

#include "http/http_server.hpp"

namespace pellory {

// Host must be "localhost:PORT" or "127.0.0.1:PORT" (one Host header, the
// name in any letter case), and a POST's Origin, if present, the origin
// "http://localhost:PORT" or "http://127.0.0.1:PORT".
bool comes_from_own_page(const HttpRequest& request, std::uint16_t port);

// Whether the page may show the message of the request's query: only when
// the tool's own page led there (its redirect after a form, its reloads) or
// the user did (a typed URL, a bookmark), by the browser's Sec-Fetch-Site:
// "same-origin", "none", or none at all from a browser that does not send
// it. A page of any other site, another localhost port included, could
// otherwise make the tool's page tell its user what to do.
bool may_show_message(const HttpRequest& request);

}  // namespace pellory
