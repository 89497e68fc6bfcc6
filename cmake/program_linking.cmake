# How the program is linked, for the program and for the benchmarks' bare
# shapes of it, so that the shapes start as the program does.
#
# Linked in, the C++ runtime costs a start only the parts the program uses:
# the shared libstdc++ alone adds over a millisecond of relocations and
# initialisers and about 1.6 MiB of touched pages to every start. Every
# function and object has a section of its own (CMakeLists.txt compiles
# all sources so), which lets the link drop what nothing refers to, most
# of that runtime included, and packed relative relocations (DT_RELR,
# glibc 2.36) leave the loader a few hundred bytes to read instead of
# thousands of entries. Sanitizer builds keep the shared runtime, whose
# operator new and delete the sanitizers replace; linked in, these would
# hide them.
include(CheckLinkerFlag)
check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" PELLORY_LINKER_PACKS_RELOCATIONS)

function(pellory_link_as_program target)
  target_link_options(${target} PRIVATE LINKER:--gc-sections)
  if(PELLORY_LINKER_PACKS_RELOCATIONS)
    target_link_options(${target} PRIVATE LINKER:-z,pack-relative-relocs)
  endif()
  if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
