#include "web/static_files.hpp"

#include <unordered_map>

#include "web/embedded_files.hpp"

// Defined by embedded_files.S, beside the served files.
extern "C" {
extern const char pellory_index_page_template[], pellory_index_page_template_end[];
}

namespace pellory {

namespace {

using StaticFiles = std::unordered_map<std::string_view, std::string_view>;

// Built on the first lookup; a function-local static is initialised once
// even when first used from several threads at a time.
const StaticFiles& static_files() {
  static const StaticFiles STATIC_FILES = [] {
    StaticFiles files;
    for (const EmbeddedFile& file : EMBEDDED_FILES)
      files.emplace(file.path, std::string_view{file.begin, file.end});
    return files;
  }();
  return STATIC_FILES;
}

}  // namespace

std::optional<std::string_view> find_static_file(std::string_view path) {
  const StaticFiles& files = static_files();
  if (auto found = files.find(path); found != files.end()) return found->second;
  return std::nullopt;
}

std::string_view index_page_template() {
  return {pellory_index_page_template, pellory_index_page_template_end};
}

}  // namespace pellory
