#pragma once
// System errors as values, and their text: "Connection refused (os error 111)".

#include <string>

namespace pellory {

std::string os_error_text(int error_number);

// An errno value returned as a failure.
struct OsError {
  int number = 0;
};

inline std::string to_string(OsError error) { return os_error_text(error.number); }

}  // namespace pellory
