#include "main/request_checks.hpp"

#include <fmt/format.h>

#include "common/ascii.hpp"

namespace pellory {

namespace {

bool names_this_server(std::string_view value, std::string_view prefix, std::uint16_t port) {
  for (std::string_view host : {"localhost", "127.0.0.1"})
    if (ascii_iequals(value, fmt::format("{}{}:{}", prefix, host, port))) return true;
  return false;
}

}  // namespace

bool comes_from_own_page(const HttpRequest& request, std::uint16_t port) {
  auto hosts = header_values(request, "Host");
  if (hosts.size() != 1 || !names_this_server(hosts.front(), "", port)) return false;
  if (request.method != "POST") return true;
  auto origins = header_values(request, "Origin");
  if (origins.empty()) return true;
  return origins.size() == 1 && names_this_server(origins.front(), "http://", port);
}

}  // namespace pellory
