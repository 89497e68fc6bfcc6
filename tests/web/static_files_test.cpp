#include "web/static_files.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "served_files.hpp"

namespace pellory {
namespace {

using namespace std::string_view_literals;

TEST(FindStaticFile, GivesEachKeyTheBytesOfItsFile) {
  for (const ServedFile& file : SERVED_FILES) {
    SCOPED_TRACE(file.key);
    const std::string on_disk = file_bytes(file.path);
    const std::optional<std::string_view> found = find_static_file(file.key);
    ASSERT_TRUE(found);
    // Where the table gives a size, that number is expected; otherwise the size on disk is. Since
    // the next check compares with the disk too, a given size also pins the file there.
    EXPECT_EQ(found->size(), file.size.value_or(on_disk.size()));
    // EXPECT_TRUE on the comparison keeps a failure from printing two whole files.
    EXPECT_TRUE(*found == on_disk) << "not the bytes of " << file.path;
  }
}

// Only the eleven keys exactly: no case folding, prefixes, directories,
// file names on disk, source maps or queries.
TEST(FindStaticFile, FindsNothingButExactKeys) {
  // The sv suffix keeps the trailing NUL in the view. Without it the length would stop at the NUL
  // and the row would test plain "/css/admin.css".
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
    // PrintToString makes the NUL byte and the empty path visible in the trace.
    SCOPED_TRACE(::testing::PrintToString(std::string{path}));
    EXPECT_FALSE(find_static_file(path));
  }
}

TEST(IndexPageTemplate, IsTheTemplateFile) {
  // The template has its own accessor; its path is among the keys that find_static_file must
  // refuse.
  EXPECT_TRUE(index_page_template() == file_bytes(PELLORY_ASSETS_DIR "/index.html.mustache"));
}

}  // namespace
}  // namespace pellory
