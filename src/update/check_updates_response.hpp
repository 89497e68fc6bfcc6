#pragma once
// The update check's JSON answer: the packages a device can update.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pellory {

struct UpdatablePackage {
  std::string name;
  std::string display_name;
};

struct CheckUpdatesResponse {
  std::vector<UpdatablePackage> packages;  // in the device's order
};

// Decodes body strictly: one JSON object with the array "packages" of objects
// with the strings "name" and "display_name", nothing but whitespace around
// it. Other keys are skipped whatever their value; a key given twice in the
// response or in a package, a missing key, a value of another type, a byte
// order mark and malformed JSON are refused. The error names the fault and
// gives its line and column in body, for example
// `duplicate key "name" at line 1, column 30`; an empty body is "empty body".
std::expected<CheckUpdatesResponse, std::string> decode_check_updates_response(std::string_view body);

}  // namespace pellory
