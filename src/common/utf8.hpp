#pragma once
// UTF-8 repair: bytes read as UTF-8, invalid sequences replaced by U+FFFD.

#include <string>
#include <string_view>

namespace pellory {

// WHATWG "UTF-8 decode without BOM" (one U+FFFD per maximal invalid
// subpart), re-encoded as UTF-8. A leading byte order mark is kept.
std::string repair_utf8(std::string_view bytes);

}  // namespace pellory
