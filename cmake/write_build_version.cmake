# Writes the build version source: the compiler's target triple, a hyphen,
# the first seven hex digits of the checked-out revision ("0000000" when the
# source is no git checkout of its own) and a line feed. Runs at every build
# and rewrites the file only when the text changed, so nothing else rebuilds.
#
# Inputs: SOURCE_DIR, TRIPLE, OUTPUT.

set(revision "0000000")
execute_process(
  COMMAND git -c safe.directory=* -C "${SOURCE_DIR}" rev-parse --show-toplevel HEAD
  OUTPUT_VARIABLE answer
  RESULT_VARIABLE status
  ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
if(status EQUAL 0)
  string(REPLACE "\n" ";" answer "${answer}")
  list(GET answer 0 top_level)
  list(GET answer 1 head)
  file(REAL_PATH "${SOURCE_DIR}" source_dir)
  file(REAL_PATH "${top_level}" top_level)
  if(top_level STREQUAL source_dir AND head MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${head}" 0 7 revision)
  endif()
endif()

set(text "// Written by cmake/write_build_version.cmake at build time.
#include \"web/build_info.hpp\"

namespace pellory {

const std::string_view BUILD_VERSION = \"${TRIPLE}-${revision}\\n\";

}  // namespace pellory
")

set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
