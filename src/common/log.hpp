#pragma once
// The log: plain text lines on standard output, each with its level tag.

#include <string_view>

namespace pellory {

// Writes tag + text + line feed with one write call under one lock, so lines
// of different threads never mix.
void log_line(std::string_view tag, std::string_view text);

inline void log_info(std::string_view text) { log_line("[INFO] ", text); }
inline void log_debug(std::string_view text) { log_line("[DEBUG] ", text); }
inline void log_error(std::string_view text) { log_line("[ERROR] ", text); }

}  // namespace pellory
