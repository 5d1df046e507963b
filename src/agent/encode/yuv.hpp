#pragma once
// Integer-only picture conversion between capture (packed BGRA) and encoder (I420):
// BT.601 limited-range luma, 2x2 chroma from truncated channel means, and a box-filter
// scaler. Both read only blue, green and red; a buffer shorter than its stated size
// gives zeros where its pixels are missing, never a read past its end.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quelto::agent::encode {

// Planes without row padding: luma rows are `width` long, chroma rows ceil(width / 2).
struct I420Buffer {
  std::vector<std::uint8_t> y_plane;
  std::vector<std::uint8_t> u_plane;
  std::vector<std::uint8_t> v_plane;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  std::uint32_t chroma_width() const { return width - width / 2; }
  std::uint32_t chroma_height() const { return height - height / 2; }
};

// A BGRA picture as handed over: `stride` bytes from one row to the next, 0 meaning
// width * 4.
struct BgraPicture {
  std::span<const std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
};

I420Buffer bgra_to_i420(const BgraPicture& picture);
// The same result written into `out`, reusing its planes' storage.
void bgra_to_i420(const BgraPicture& picture, I420Buffer& out);

// Box-filter scaling to target_width x target_height (each at least 1); the result has
// stride target_width * 4 and alpha 255. The source must hold at least one pixel.
std::vector<std::uint8_t> scale_bgra(const BgraPicture& picture, std::uint32_t target_width,
                                     std::uint32_t target_height);

}  // namespace quelto::agent::encode
