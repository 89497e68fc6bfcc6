#include "web/static_files.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace pellory {
namespace {

using namespace std::string_view_literals;

std::string file_bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file) << "cannot open " << path;
  return {std::istreambuf_iterator<char>(file), {}};
}

TEST(FindStaticFile, GivesEachKeyTheBytesOfItsFile) {
  struct Case {
    std::string_view key;
    std::string path;
    std::optional<std::size_t> size;  // none: the loader is whatever its generator writes
  };
  const Case cases[] = {
      {"/css/bootstrap.min.css", PELLORY_BOOTSTRAP_DIST "/css/bootstrap.min.css", 121200},
      {"/css/bootstrap-theme.min.css", PELLORY_BOOTSTRAP_DIST "/css/bootstrap-theme.min.css",
       23409},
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string on_disk = file_bytes(c.path);
    const std::optional<std::string_view> found = find_static_file(c.key);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), c.size.value_or(on_disk.size()));
    EXPECT_TRUE(*found == on_disk) << "not the bytes of " << c.path;
  }
}

// Only the eleven keys exactly: no case folding, prefixes, directories,
// file names on disk, source maps or queries.
TEST(FindStaticFile, FindsNothingButExactKeys) {
  const std::string_view paths[] = {
      "/CSS/admin.css",
      "/css/admin.css/",
      "/css/admin.cs",
      "/css/admin.css\0"sv,
      "/css/",
      "/css",
      "/fonts/",
      "/",
      "",
      "/favicon.ico",
      "/css/bootstrap.min.css.map",
      "/css/bootstrap-theme.min.css.map",
      "/js/jquery.min.js",
      "/index.html.mustache",
      "css/admin.css",
      "/css/admin.css?v=2",
  };
  for (const std::string_view path : paths) {
    SCOPED_TRACE(::testing::PrintToString(std::string{path}));
    EXPECT_FALSE(find_static_file(path));
  }
}

TEST(IndexPageTemplate, IsTheTemplateFile) {
  EXPECT_TRUE(index_page_template() == file_bytes(PELLORY_ASSETS_DIR "/index.html.mustache"));
}

}  // namespace
}  // namespace pellory
