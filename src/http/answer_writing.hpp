#pragma once
// Writing an answer to a client's socket: its head, made here with the
// server's standard headers (Date, Server, Cross-Origin-Resource-Policy,
// Content-Length), then its body.

#include <cstddef>
#include <expected>
#include <string>

#include "http/http_answer.hpp"

namespace pellory {

// The status line and header lines, up to and with the empty line: the
// answer's own headers between Date, Server, Cross-Origin-Resource-Policy
// and Content-Length, and a Connection header where the keep-alive choice
// is not the version's default. version is 10 or 11.
std::string answer_head(const HttpAnswer& answer, unsigned version, bool keep_alive);

// An answer on its way to the client: its head and body, and how many of
// their bytes are out.
struct OutgoingAnswer {
  std::string head;
  HttpAnswer answer;
  std::size_t sent = 0;
};

// Sends what a non-blocking socket takes of the rest of the answer, head
// and body in one sendmsg: true once all of it is out, false when the
// socket takes no more for now, an error text when sending failed.
std::expected<bool, std::string> send_more(int fd, OutgoingAnswer& outgoing);

}  // namespace pellory
