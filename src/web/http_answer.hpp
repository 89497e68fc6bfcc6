#pragma once
// An answer to one request, before the server adds its standard headers
// (Date, Server, Content-Length).

#include <string>
#include <utility>
#include <vector>

namespace pellory {

struct HttpAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

inline HttpAnswer empty_answer(unsigned status) { return HttpAnswer{status, {}, {}}; }

}  // namespace pellory
