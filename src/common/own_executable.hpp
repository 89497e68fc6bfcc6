#pragma once
// The program's own executable file, as a source for sendfile: bytes of the
// program's read-only data can go to a socket from the page cache, as a web
// server sends a file, without being copied through the program's memory.

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace pellory {

struct FileRange {
  int fd;        // open for reading for the program's lifetime
  off_t offset;  // where the bytes start in that file
};

// Where bytes, which must lie in the program's own image, are in its
// executable file; nothing when that file cannot be opened, is not the one
// loaded, or the bytes are not mapped from it.
std::optional<FileRange> find_in_own_executable(std::string_view bytes);

}  // namespace pellory
