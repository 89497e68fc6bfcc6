#pragma once
// The files the page loads from the tool, kept in the program itself.

#include <optional>
#include <string_view>

namespace pellory {

// The file's bytes when path is exactly one of the served paths, such as
// "/css/admin.css" (case-sensitive, no prefixes, no directories).
std::optional<std::string_view> find_static_file(std::string_view path);

// The page template's text.
std::string_view index_page_template();

}  // namespace pellory
