# The compiler of the fuzz preset: clang, whose libFuzzer drives the fuzz
# targets. Debian 12 carries clang-16 beside its default clang-14, which
# lacks much of C++23; Debian 13's default is clang-19. The newest one found
# is taken.
find_program(PELLORY_FUZZ_CLANG NAMES clang++-19 clang++-18 clang++-17 clang++-16 clang++ REQUIRED)
set(CMAKE_CXX_COMPILER "${PELLORY_FUZZ_CLANG}")
# The served files are assembled by the same clang.
string(REGEX REPLACE "clang\\+\\+(-[0-9]+)?$" "clang\\1" PELLORY_FUZZ_CLANG_C
  "${PELLORY_FUZZ_CLANG}")
set(CMAKE_ASM_COMPILER "${PELLORY_FUZZ_CLANG_C}")
