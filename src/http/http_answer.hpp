#pragma once
// An answer to one request, before the server adds its standard headers
// (Date, Server, Cross-Origin-Resource-Policy, Content-Length).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellory {

struct HttpAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A served file: bytes that live as long as the program (its read-only
  // data), sent in place of body without a copy.
  std::string_view file{};
};

inline HttpAnswer empty_answer(unsigned status) { return HttpAnswer{status, {}, {}}; }

// Status 200 with the file's bytes as the body, not copied.
inline HttpAnswer file_answer(std::string_view file) { return HttpAnswer{200, {}, {}, file}; }

// 303 See Other with "Location" target and an empty body.
inline HttpAnswer redirect_answer(std::string target) {
  HttpAnswer answer = empty_answer(303);
  answer.headers.emplace_back("Location", std::move(target));
  return answer;
}

// What goes out as the answer's body.
inline std::string_view body_bytes(const HttpAnswer& answer) {
  return answer.file.data() != nullptr ? answer.file : std::string_view{answer.body};
}

}  // namespace pellory
