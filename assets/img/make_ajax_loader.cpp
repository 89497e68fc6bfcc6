// Draws the loader animation of the web page: a 16 × 16 GIF89a spinner, a purple
// (#4a3587) arc with a fading tail on a transparent background, turning 30° per
// frame over 12 frames of 0.1 s and looping forever. The edges are anti-aliased
// by blending the purple toward white, the transparent colour.
//
// The output is deterministic. Re-make the image from the repository root with
//   g++ -std=c++23 -O2 assets/img/make_ajax_loader.cpp -o /tmp/make_ajax_loader &&
//   /tmp/make_ajax_loader > assets/img/ajax-loader.gif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <numbers>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int side = 16;
constexpr int frame_count = 12;
constexpr int delay_centiseconds = 10;
// Palette entry 0 is white, the transparent colour; entries 1 to 31 blend the
// purple over white with falling alpha, entry 1 being the full purple.
constexpr int shade_count = 31;
constexpr int min_code_size = 5;  // the 32-entry palette needs 5 bits

struct Rgb {
  int r, g, b;
};
constexpr Rgb purple{0x4a, 0x35, 0x87};

// The arc's geometry, in pixels and radians.
constexpr double centre = side / 2.0;
constexpr double ring_radius = 5.75;
constexpr double half_width = 1.25;
constexpr double tail_length = 1.6 * std::numbers::pi;
// Anti-aliasing: a pixel's ink is the average over a grid of 16 × 16 samples.
constexpr int samples_per_axis = 16;

//--- Drawing ---------------------------------------------------------------

// How much ink the arc puts at point (x, y) when its head points at `head`,
// measured clockwise from the top: 1 at the head with its round cap, fading
// to 0 along the tail that follows it.
double ink_at(double x, double y, double head) {
  const double dx = x - centre;
  const double dy = y - centre;
  const double head_dx = x - (centre + ring_radius * std::sin(head));
  const double head_dy = y - (centre - ring_radius * std::cos(head));
  if (head_dx * head_dx + head_dy * head_dy <= half_width * half_width) return 1.0;

  if (std::abs(std::sqrt(dx * dx + dy * dy) - ring_radius) > half_width) return 0.0;
  // Screen y grows downwards, so this angle runs clockwise from the top.
  const double angle = std::atan2(dx, -dy);
  const double behind_head = std::fmod(head - angle + 2 * std::numbers::pi, 2 * std::numbers::pi);
  if (behind_head > tail_length) return 0.0;
  return 1.0 - behind_head / tail_length;
}

// The palette index of every pixel of one frame, row by row: the ink averaged
// over a grid of samples inside the pixel, rounded to one of the shades.
Bytes frame_pixels(int frame) {
  const double head = frame * 2 * std::numbers::pi / frame_count;
  Bytes pixels;
  for (int row = 0; row < side; ++row) {
    for (int column = 0; column < side; ++column) {
      double ink = 0;
      for (int sy = 0; sy < samples_per_axis; ++sy) {
        for (int sx = 0; sx < samples_per_axis; ++sx) {
          ink += ink_at(column + (sx + 0.5) / samples_per_axis, row + (sy + 0.5) / samples_per_axis,
                        head);
        }
      }
      const auto level = std::lround(ink / (samples_per_axis * samples_per_axis) * shade_count);
      pixels.push_back(static_cast<std::uint8_t>(level == 0 ? 0 : shade_count + 1 - level));
    }
  }
  return pixels;
}

//--- Encoding --------------------------------------------------------------

// Packs codes of varying width into bytes, least significant bit first.
struct BitWriter {
  Bytes bytes;
  std::uint32_t pending = 0;
  int pending_bits = 0;
};

void put_code(BitWriter& writer, int code, int width) {
  writer.pending |= static_cast<std::uint32_t>(code) << writer.pending_bits;
  writer.pending_bits += width;
  for (; writer.pending_bits >= 8; writer.pending_bits -= 8) {
    writer.bytes.push_back(static_cast<std::uint8_t>(writer.pending));
    writer.pending >>= 8;
  }
}

Bytes flushed(BitWriter writer) {
  if (writer.pending_bits > 0) writer.bytes.push_back(static_cast<std::uint8_t>(writer.pending));
  return writer.bytes;
}

// GIF's LZW. The decoder widens its codes when its table reaches the current
// width's limit, and it adds each entry one code later than the encoder does;
// so the encoder widens one entry later, except before the end code, where
// both tables are the same size.
// A 256-pixel frame adds at most 255 entries, so the 4096-entry table never
// fills and needs no clear code after the first.
Bytes lzw_compressed(const Bytes& pixels) {
  constexpr int clear_code = 1 << min_code_size;
  constexpr int end_code = clear_code + 1;
  std::map<std::pair<int, int>, int> table;
  int next_code = end_code + 1;
  int width = min_code_size + 1;
  BitWriter writer;
  put_code(writer, clear_code, width);

  int prefix = pixels.front();
  for (std::size_t i = 1; i < pixels.size(); ++i) {
    const auto found = table.find({prefix, pixels[i]});
    if (found != table.end()) {
      prefix = found->second;
      continue;
    }
    put_code(writer, prefix, width);
    table[{prefix, pixels[i]}] = next_code++;
    if (next_code > (1 << width)) ++width;
    prefix = pixels[i];
  }
  put_code(writer, prefix, width);
  if (next_code == (1 << width)) ++width;
  put_code(writer, end_code, width);
  return flushed(std::move(writer));
}

void append(Bytes& out, std::initializer_list<int> bytes) {
  for (const int byte : bytes) out.push_back(static_cast<std::uint8_t>(byte));
}

void append_u16le(Bytes& out, int value) { append(out, {value & 0xff, value >> 8}); }

void append_sub_blocks(Bytes& out, const Bytes& data) {
  for (std::size_t at = 0; at < data.size(); at += 255) {
    const std::size_t length = std::min<std::size_t>(255, data.size() - at);
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + length));
  }
  out.push_back(0);
}

// Everything before the first frame.
void append_header(Bytes& out) {
  for (const char c : std::string_view("GIF89a")) out.push_back(static_cast<std::uint8_t>(c));
  append_u16le(out, side);
  append_u16le(out, side);
  // Global table present, 8-bit colour resolution, 2^(4+1) entries; background 0.
  append(out, {0xf4, 0, 0});
  append(out, {255, 255, 255});
  for (int entry = 1; entry <= shade_count; ++entry) {
    const double alpha = static_cast<double>(shade_count + 1 - entry) / shade_count;
    for (const int channel : {purple.r, purple.g, purple.b}) {
      out.push_back(static_cast<std::uint8_t>(std::lround(255 + (channel - 255) * alpha)));
    }
  }
  // NETSCAPE2.0 loop extension; a loop count of 0 repeats forever.
  append(out, {0x21, 0xff, 11});
  for (const char c : std::string_view("NETSCAPE2.0")) out.push_back(static_cast<std::uint8_t>(c));
  append(out, {3, 1, 0, 0, 0});
}

void append_frame(Bytes& out, const Bytes& pixels) {
  // Graphic control: disposal 2 (restore to background), transparent index 0.
  append(out, {0x21, 0xf9, 4, 0x09});
  append_u16le(out, delay_centiseconds);
  append(out, {0, 0});
  // Image descriptor: the whole screen, no local table, not interlaced.
  append(out, {0x2c});
  append_u16le(out, 0);
  append_u16le(out, 0);
  append_u16le(out, side);
  append_u16le(out, side);
  append(out, {0, min_code_size});
  append_sub_blocks(out, lzw_compressed(pixels));
}

}  // namespace

int main() {
  Bytes gif;
  append_header(gif);
  for (int frame = 0; frame < frame_count; ++frame) append_frame(gif, frame_pixels(frame));
  // The trailer, then the nine zero bytes that end the served file.
  append(gif, {0x3b, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  return std::fwrite(gif.data(), 1, gif.size(), stdout) == gif.size() ? 0 : 1;
}
