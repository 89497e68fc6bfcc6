// The remote update form, decoded from any body.
//
// A body decodes exactly when each of the four fields occurs once and ip is
// four decimal numbers up to 255; a decoded form holds those pairs' values
// and, serialized again in another order, decodes to itself. A refusal is
// one of the fixed texts, which name fields only and so can never show the
// password.

#include <array>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_checks.hpp"
#include "update/remote_update_form.hpp"
#include "web/form_urlencoded.hpp"

namespace pellory {
namespace {

using fuzz::require;

constexpr std::array<std::string_view, 4> FIELDS = {"ip", "hostname", "user", "password"};

bool is_dotted_decimal(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (!text.starts_with('.')) return false;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
      value = value * 10 + (text[digits] - '0');
      if (value > 255) return false;
    }
    if (digits == 0) return false;
    text.remove_prefix(digits);
  }
  return text.empty();
}

std::set<std::string> refusal_texts() {
  std::set<std::string> texts = {"ip is not an IPv4 address"};
  for (auto field : FIELDS) {
    texts.insert("field " + std::string(field) + " is missing");
    texts.insert("field " + std::string(field) + " is given twice");
  }
  return texts;
}

}  // namespace
}  // namespace pellory

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellory;
  static const std::set<std::string> refusals = refusal_texts();
  const std::string_view body = fuzz::as_text(data, size);

  // Each field's value when it occurs exactly once.
  std::array<std::string, 4> values;
  std::array<int, 4> counts{};
  for (const auto& [name, value] : parse_form_urlencoded(body)) {
    for (std::size_t field = 0; field < FIELDS.size(); ++field) {
      if (name != FIELDS[field]) continue;
      ++counts[field];
      values[field] = value;
    }
  }
  bool decodable = true;
  for (int count : counts) decodable = decodable && count == 1;
  decodable = decodable && is_dotted_decimal(values[0]);

  const auto form = read_remote_update_form(body);
  fuzz::require(form.has_value() == decodable,
                "a body decodes when its fields are there once each");
  if (!form) {
    fuzz::require(refusals.contains(form.error()), "a refusal is one of the fixed texts");
    return 0;
  }
  fuzz::require(
      form->hostname == values[1] && form->user == values[2] && form->password == values[3],
      "the form holds the fields' values");

  const std::string again = serialize_form({{"password", form->password},
                                            {"user", form->user},
                                            {"extra", "x"},
                                            {"hostname", form->hostname},
                                            {"ip", to_string(form->ip)}});
  const auto decoded = read_remote_update_form(again);
  fuzz::require(decoded && decoded->ip == form->ip && decoded->hostname == form->hostname &&
                    decoded->user == form->user && decoded->password == form->password,
                "a serialized form decodes to itself");
  return 0;
}
