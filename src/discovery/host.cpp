/*
 * Renders a host list as one line of debug text, with hostnames escaped inside their quotes.
 */
#include "discovery/host.hpp"

#include "common/debug_notation.hpp"

namespace pellory {

std::string debug_text(const std::vector<Host>& hosts) {
  std::string out = "[";
  for (const Host& host : hosts) {
    // Anything past the opening bracket means a host came before; no hosts give "[]".
    if (out.size() > 1) out += ", ";
    out += "Host { hostname: \"";
    out += escape_quoted(host.hostname);
    out += "\", ip: ";
    out += to_string(host.ip);
    out += " }";
  }
  out += "]";
  return out;
}

}  // namespace pellory
