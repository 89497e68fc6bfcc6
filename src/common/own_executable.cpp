#include "common/own_executable.hpp"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"

namespace pellory {

namespace {

// A loaded segment: the addresses it was mapped at and its place in the file.
struct Segment {
  std::uintptr_t begin;
  std::uintptr_t end;  // of the part that comes from the file
  off_t offset;
};

struct Image {
  UniqueFd file;
  std::vector<Segment> segments;
  std::vector<Segment> notes;
};

// The first object dl_iterate_phdr reports is the program itself.
int read_first_object(dl_phdr_info* info, size_t, void* data) {
  auto& image = *static_cast<Image*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD && header.p_type != PT_NOTE) continue;
    std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
    Segment segment{begin, begin + header.p_filesz, static_cast<off_t>(header.p_offset)};
    (header.p_type == PT_LOAD ? image.segments : image.notes).push_back(segment);
  }
  return 1;
}

// /proc/self/exe is the loader itself when the program was started through
// it ("ld.so PROGRAM"). The notes hold the linker's build ID, a hash of the
// whole file, so the file is the loaded program when they read back alike.
bool holds_the_loaded_notes(const Image& image) {
  for (const Segment& note : image.notes) {
    std::string bytes(note.end - note.begin, '\0');
    if (::pread(image.file.get(), bytes.data(), bytes.size(), note.offset) !=
            static_cast<ssize_t>(bytes.size()) ||
        std::memcmp(bytes.data(), reinterpret_cast<const void*>(note.begin), bytes.size()) != 0)
      return false;
  }
  return !image.notes.empty();
}

Image open_own_image() {
  Image image{UniqueFd{::open("/proc/self/exe", O_RDONLY | O_CLOEXEC)}, {}, {}};
  if (image.file.get() < 0) return image;
  dl_iterate_phdr(read_first_object, &image);
  if (!holds_the_loaded_notes(image)) image.file.reset();
  return image;
}

// Opened on first use; a function-local static is initialised once even
// when first used from several threads at a time.
const Image& own_image() {
  static const Image IMAGE = open_own_image();
  return IMAGE;
}

}  // namespace

std::optional<FileRange> find_in_own_executable(std::string_view bytes) {
  const Image& image = own_image();
  if (image.file.get() < 0) return std::nullopt;
  auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  for (const Segment& segment : image.segments) {
    if (begin >= segment.begin && begin < segment.end && bytes.size() <= segment.end - begin)
      return FileRange{image.file.get(), segment.offset + static_cast<off_t>(begin - segment.begin)};
  }
  return std::nullopt;
}

}  // namespace pellory
