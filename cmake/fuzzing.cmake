# Settings of the fuzz build (the fuzz preset), taken before any target.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The fuzz targets need clang and its libFuzzer, not ${CMAKE_CXX_COMPILER_ID}")
endif()

# libstdc++ 12 declares std::expected only when __cpp_concepts is at least
# 202002L, which clang 16 does not define although it implements what the
# header needs (conditionally trivial special members). Newer clang defines it.
include(CheckCXXSourceCompiles)
set(expected_test
  "#include <expected>\nstd::expected<int, int> e = 1;\nint main() { return *e - 1; }\n")
check_cxx_source_compiles("${expected_test}" PELLORY_HAS_EXPECTED)
if(NOT PELLORY_HAS_EXPECTED)
  set(CMAKE_REQUIRED_FLAGS "-U__cpp_concepts -D__cpp_concepts=202002L")
  check_cxx_source_compiles("${expected_test}" PELLORY_HAS_EXPECTED_WITH_CONCEPTS_MACRO)
  unset(CMAKE_REQUIRED_FLAGS)
  if(NOT PELLORY_HAS_EXPECTED_WITH_CONCEPTS_MACRO)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} with this standard library has no std::expected")
  endif()
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
endif()
