#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellory {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t frame_count = 12;
constexpr std::size_t palette_size = 32;
constexpr int min_code_size = 5;

struct Frame {
  Bytes control;     // the graphic control extension, introducer to terminator
  Bytes descriptor;  // the image descriptor, separator to flags
  int min_code_size = 0;
  Bytes indices;
};

struct Gif {
  Bytes screen;  // signature and logical screen descriptor
  Bytes palette;
  Bytes loop_extension;
  std::vector<Frame> frames;
  Bytes after_trailer;
};

// Hands out the file's bytes in order; reading past the end yields zeros and
// marks the reader, so the parser checks the end once instead of at every read.
struct Reader {
  const Bytes& bytes;
  std::size_t at = 0;
  bool overran = false;
};

Bytes take(Reader& reader, std::size_t count) {
  if (reader.bytes.size() - reader.at < count) {
    reader.overran = true;
    reader.at = reader.bytes.size();
    return Bytes(count, 0);
  }
  const auto from = reader.bytes.begin() + static_cast<std::ptrdiff_t>(reader.at);
  reader.at += count;
  return Bytes(from, from + static_cast<std::ptrdiff_t>(count));
}

std::uint8_t peek(const Reader& reader, std::size_t ahead = 0) {
  return reader.at + ahead < reader.bytes.size() ? reader.bytes[reader.at + ahead] : 0;
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// The payloads of a run of sub-blocks up to its terminator, joined.
Bytes sub_block_data(Reader& reader) {
  Bytes data;
  for (std::uint8_t length = take(reader, 1)[0]; length != 0; length = take(reader, 1)[0]) {
    append(data, take(reader, length));
  }
  return data;
}

// An extension as written: introducer, label, sub-blocks and terminator.
Bytes raw_extension(Reader& reader) {
  Bytes raw = take(reader, 2);
  for (std::uint8_t length = take(reader, 1)[0];; length = take(reader, 1)[0]) {
    raw.push_back(length);
    if (length == 0) return raw;
    append(raw, take(reader, length));
  }
}

// The indices that GIF's variable-width LZW codes stand for. The stream must
// open with the clear code and end with the end code in its last byte.
std::expected<Bytes, std::string> lzw_decoded(const Bytes& data, int code_size) {
  if (code_size < 2 || code_size > 11) {
    return std::unexpected("minimum code size " + std::to_string(code_size) + " is out of range");
  }
  const std::size_t clear_code = std::size_t{1} << code_size;
  const std::size_t end_code = clear_code + 1;
  std::vector<Bytes> table;
  int width = code_size + 1;
  std::size_t bit = 0;
  Bytes out;
  std::optional<Bytes> previous;
  for (bool first = true;; first = false) {
    if (bit + static_cast<std::size_t>(width) > data.size() * 8) {
      return std::unexpected("the image data ends without the end code");
    }
    std::size_t code = 0;
    for (int i = 0; i < width; ++i, ++bit)
      code |= std::size_t{(data[bit / 8] >> (bit % 8)) & 1u} << i;
    if (first && code != clear_code)
      return std::unexpected("the image data does not start with the clear code");
    if (code == end_code) break;
    if (code == clear_code) {
      table.assign(end_code + 1, {});
      for (std::size_t i = 0; i < clear_code; ++i) table[i] = {static_cast<std::uint8_t>(i)};
      width = code_size + 1;
      previous.reset();
      continue;
    }
    Bytes entry;
    if (code < clear_code || (code > end_code && code < table.size())) {
      entry = table[code];
    } else if (previous && code == table.size()) {
      entry = *previous;
      entry.push_back(previous->front());
    } else {
      return std::unexpected("code " + std::to_string(code) + " is not in the table, at bit " +
                             std::to_string(bit - static_cast<std::size_t>(width)));
    }
    if (previous && table.size() < 4096) {
      table.push_back(*previous);
      table.back().push_back(entry.front());
    }
    if (table.size() == (std::size_t{1} << width) && width < 12) ++width;
    append(out, entry);
    previous = std::move(entry);
  }
  if ((bit + 7) / 8 != data.size())
    return std::unexpected("bytes follow the end code in the image data");
  return out;
}

// Walks the blocks in the one order the loader may have: screen, global
// palette, loop extension, then control extension and image per frame, then
// the trailer. Any other block is an error.
std::expected<Gif, std::string> parsed(const Bytes& bytes) {
  Reader reader{bytes};
  Gif gif;
  gif.screen = take(reader, 13);
  const std::uint8_t screen_flags = gif.screen[10];
  if (screen_flags & 0x80) gif.palette = take(reader, std::size_t{3} << ((screen_flags & 7) + 1));
  if (peek(reader) != 0x21 || peek(reader, 1) != 0xff) {
    return std::unexpected("no application extension before the first frame");
  }
  gif.loop_extension = raw_extension(reader);
  while (!reader.overran && peek(reader) != 0x3b) {
    const std::size_t offset = reader.at;
    if (peek(reader) != 0x21 || peek(reader, 1) != 0xf9) {
      return std::unexpected("a block other than a graphic control extension at offset " +
                             std::to_string(offset));
    }
    Frame frame;
    frame.control = raw_extension(reader);
    if (peek(reader) != 0x2c) {
      return std::unexpected("no image after the graphic control extension at offset " +
                             std::to_string(offset));
    }
    frame.descriptor = take(reader, 10);
    frame.min_code_size = take(reader, 1)[0];
    const Bytes data = sub_block_data(reader);
    if (reader.overran) break;
    auto indices = lzw_decoded(data, frame.min_code_size);
    if (!indices)
      return std::unexpected(indices.error() + ", frame at offset " + std::to_string(offset));
    frame.indices = std::move(*indices);
    gif.frames.push_back(std::move(frame));
  }
  if (reader.overran) return std::unexpected("the file ends before its trailer");
  take(reader, 1);
  gif.after_trailer.assign(bytes.begin() + static_cast<std::ptrdiff_t>(reader.at), bytes.end());
  return gif;
}

std::expected<Gif, std::string> loader() {
  std::ifstream file(AJAX_LOADER_GIF, std::ios::binary);
  if (!file) return std::unexpected(std::string("cannot open ") + AJAX_LOADER_GIF);
  return parsed(Bytes(std::istreambuf_iterator<char>(file), {}));
}

Bytes palette_entry(const Gif& gif, std::size_t index) {
  const auto from = gif.palette.begin() + static_cast<std::ptrdiff_t>(3 * index);
  return Bytes(from, from + 3);
}

bool uses(const Frame& frame, std::uint8_t index) {
  return std::ranges::find(frame.indices, index) != frame.indices.end();
}

TEST(AjaxLoader, HasExactlyTheExpectedBlocks) {
  const auto gif = loader();
  ASSERT_TRUE(gif) << gif.error();

  // 16 × 16; global palette of 2^(4+1) entries at 8-bit colour resolution;
  // background index 0; no aspect ratio.
  EXPECT_EQ(gif->screen, (Bytes{'G', 'I', 'F', '8', '9', 'a', 16, 0, 16, 0, 0xf4, 0, 0}));
  ASSERT_EQ(gif->palette.size(), 3 * palette_size);
  EXPECT_EQ(palette_entry(*gif, 0), (Bytes{0xff, 0xff, 0xff}));
  const Bytes purple{0x4a, 0x35, 0x87};
  EXPECT_EQ(palette_entry(*gif, 1), purple);
  for (std::size_t index = 2; index < palette_size; ++index) {
    const Bytes entry = palette_entry(*gif, index);
    for (std::size_t channel = 0; channel < 3; ++channel) {
      EXPECT_GE(entry[channel], purple[channel])
          << "palette entry " << index << " is no lighter purple";
    }
    EXPECT_NE(entry, (Bytes{0xff, 0xff, 0xff})) << "palette entry " << index << " is white";
  }

  // NETSCAPE2.0, sub-block 1 with a loop count of 0: repeat forever.
  EXPECT_EQ(gif->loop_extension, (Bytes{0x21, 0xff, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2',
                                        '.', '0', 3, 1, 0, 0, 0}));

  ASSERT_EQ(gif->frames.size(), frame_count);
  for (std::size_t i = 0; i < frame_count; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const Frame& frame = gif->frames[i];
    // Disposal 2 and the transparency flag (0b000'010'0'1), a delay of 10
    // hundredths, transparent index 0.
    EXPECT_EQ(frame.control, (Bytes{0x21, 0xf9, 4, 0x09, 10, 0, 0, 0}));
    // At 0, 0, 16 × 16, no local palette, not interlaced.
    EXPECT_EQ(frame.descriptor, (Bytes{0x2c, 0, 0, 0, 0, 16, 0, 16, 0, 0}));
    EXPECT_EQ(frame.min_code_size, min_code_size);
    EXPECT_EQ(frame.indices.size(), 256u);
    EXPECT_TRUE(std::ranges::all_of(frame.indices, [](std::uint8_t index) {
      return index < palette_size;
    })) << "an index beyond the palette";
  }

  EXPECT_EQ(gif->after_trailer, Bytes(9, 0))
      << "the trailer must be followed by exactly nine zero bytes";
}

TEST(AjaxLoader, FramesAreDistinctPicturesOnTransparency) {
  const auto gif = loader();
  ASSERT_TRUE(gif) << gif.error();
  ASSERT_EQ(gif->frames.size(), frame_count);
  for (std::size_t i = 0; i < frame_count; ++i) {
    EXPECT_TRUE(uses(gif->frames[i], 1)) << "frame " << i << " has no full purple pixel";
    EXPECT_TRUE(uses(gif->frames[i], 0)) << "frame " << i << " has no transparent pixel";
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_NE(gif->frames[i].indices, gif->frames[j].indices)
          << "frames " << j << " and " << i << " are equal";
    }
  }
}

}  // namespace
}  // namespace pellory
