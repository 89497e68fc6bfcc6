#pragma once
// Writing an answer to a client's socket: its head, made here with the
// server's standard headers (Date, Server, Content-Length), then its body.

#include <chrono>
#include <expected>
#include <string>

#include "web/http_answer.hpp"

namespace pellory {

// Longest wait for a client to take an answer.
inline constexpr std::chrono::seconds WRITE_TIMEOUT{10};

// The status line and header lines, up to and with the empty line: the
// answer's own headers between Date and Server and Content-Length, and a
// Connection header where the keep-alive choice is not the version's
// default. version is 10 or 11.
std::string answer_head(const HttpAnswer& answer, unsigned version, bool keep_alive);

// Writes head and body to a non-blocking socket, waiting at most
// WRITE_TIMEOUT for the client to take them; an error text when writing
// failed or timed out. A served file's bytes go with sendfile from the
// program's own file.
std::expected<void, std::string> write_answer(int fd, const HttpAnswer& answer, unsigned version,
                                              bool keep_alive);

}  // namespace pellory
