#pragma once
// The files the program serves: their keys, the files the build embeds and
// their published sizes, for the tests that compare what is served.

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace pellory {

struct ServedFile {
  std::string_view key;
  std::string_view path;
  std::optional<std::size_t> size;  // none: the loader is whatever its generator writes
};

inline constexpr ServedFile SERVED_FILES[] = {
    {"/css/bootstrap.min.css", PELLORY_BOOTSTRAP_DIST "/css/bootstrap.min.css", 121200},
    {"/css/bootstrap-theme.min.css", PELLORY_BOOTSTRAP_DIST "/css/bootstrap-theme.min.css", 23409},
    {"/css/admin.css", PELLORY_ASSETS_DIR "/css/admin.css", 2051},
    {"/img/ajax-loader.gif", PELLORY_ASSETS_DIR "/img/ajax-loader.gif", std::nullopt},
    {"/js/jquery-3.3.1.min.js", PELLORY_JQUERY_DIST "/jquery.min.js", 86927},
    {"/js/bootstrap.min.js", PELLORY_BOOTSTRAP_DIST "/js/bootstrap.min.js", 37045},
    {"/fonts/glyphicons-halflings-regular.eot",
     PELLORY_BOOTSTRAP_DIST "/fonts/glyphicons-halflings-regular.eot", 20127},
    {"/fonts/glyphicons-halflings-regular.woff",
     PELLORY_BOOTSTRAP_DIST "/fonts/glyphicons-halflings-regular.woff", 23424},
    {"/fonts/glyphicons-halflings-regular.svg",
     PELLORY_BOOTSTRAP_DIST "/fonts/glyphicons-halflings-regular.svg", 108738},
    {"/fonts/glyphicons-halflings-regular.woff2",
     PELLORY_BOOTSTRAP_DIST "/fonts/glyphicons-halflings-regular.woff2", 18028},
    {"/fonts/glyphicons-halflings-regular.ttf",
     PELLORY_BOOTSTRAP_DIST "/fonts/glyphicons-halflings-regular.ttf", 45404},
};

inline std::string file_bytes(std::string_view path) {
  std::ifstream file{std::string{path}, std::ios::binary};
  EXPECT_TRUE(file) << "cannot open " << path;
  return {std::istreambuf_iterator<char>(file), {}};
}

}  // namespace pellory
