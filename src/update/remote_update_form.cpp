#include "update/remote_update_form.hpp"

#include <array>
#include <cstddef>

#include <fmt/format.h>

#include "web/form_urlencoded.hpp"

namespace pellory {

namespace {

// In the order in which the fields are checked and reported.
constexpr std::array<std::string_view, 4> FIELD_NAMES = {"ip", "hostname", "user", "password"};

}  // namespace

std::expected<RemoteUpdateForm, std::string> read_remote_update_form(std::string_view body) {
  FormPairs pairs = parse_form_urlencoded(body);

  std::array<std::string*, FIELD_NAMES.size()> values{};
  std::array<std::size_t, FIELD_NAMES.size()> counts{};
  for (auto& [name, value] : pairs) {
    for (std::size_t field = 0; field < FIELD_NAMES.size(); ++field) {
      if (name != FIELD_NAMES[field]) continue;
      ++counts[field];
      values[field] = &value;
    }
  }

  // The texts name fields only, never values: the password must not appear in them.
  for (std::size_t field = 0; field < FIELD_NAMES.size(); ++field) {
    if (counts[field] == 0) return std::unexpected(fmt::format("field {} is missing", FIELD_NAMES[field]));
    if (counts[field] > 1) return std::unexpected(fmt::format("field {} is given twice", FIELD_NAMES[field]));
  }

  const auto ip = parse_dotted_decimal(*values[0]);
  if (!ip) return std::unexpected(std::string("ip is not an IPv4 address"));
  return RemoteUpdateForm{*ip, std::move(*values[1]), std::move(*values[2]), std::move(*values[3])};
}

}  // namespace pellory
