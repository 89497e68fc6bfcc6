#pragma once
// Text of a system error number: "Connection refused (os error 111)".

#include <string>

namespace pellory {

std::string os_error_text(int error_number);

}  // namespace pellory
