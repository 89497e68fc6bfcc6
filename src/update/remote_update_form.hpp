#pragma once
// The remote update dialog's form, as posted to "/remote_update".

#include <expected>
#include <string>
#include <string_view>

#include "common/ipv4.hpp"

namespace pellory {

struct RemoteUpdateForm {
  Ipv4Address ip;
  std::string hostname;
  std::string user;
  std::string password;
};

// Decodes the form-encoded body. Each of ip, hostname, user and password must
// occur exactly once and ip must be dotted decimal; other pairs are ignored.
// The error says what was wrong: "field ip is missing",
// "field user is given twice", "ip is not an IPv4 address".
std::expected<RemoteUpdateForm, std::string> read_remote_update_form(std::string_view body);

}  // namespace pellory
