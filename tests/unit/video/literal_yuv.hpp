#pragma once
// The colour conversion written out step by step, one pixel and one block at a time,
// exactly as the formulas read: the reference the fast conversion must match bit for bit.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace quelto::agent::encode::literal {

struct Planes {
  std::vector<std::uint8_t> y, u, v;
};

inline Planes bgra_to_i420(std::span<const std::uint8_t> in, std::uint32_t width, std::uint32_t height,
                           std::size_t stride) {
  if (stride == 0) stride = std::size_t{width} * 4;
  const std::size_t cw = width - width / 2, ch = height - height / 2;
  Planes out{std::vector<std::uint8_t>(std::size_t{width} * height), std::vector<std::uint8_t>(cw * ch),
             std::vector<std::uint8_t>(cw * ch)};
  auto red_at = [&](std::size_t row, std::size_t col) { return row * stride + col * 4 + 2; };

  for (std::size_t r = 0; r < height; ++r) {
    for (std::size_t c = 0; c < width; ++c) {
      const std::size_t k = red_at(r, c);
      if (k >= in.size()) continue;
      const int b = in[k - 2], g = in[k - 1], red = in[k];
      out.y[r * width + c] = static_cast<std::uint8_t>(((66 * red + 129 * g + 25 * b + 128) >> 8) + 16);
    }
  }

  for (std::size_t j = 0; j < ch; ++j) {
    for (std::size_t i = 0; i < cw; ++i) {
      std::uint32_t sb = 0, sg = 0, sr = 0, n = 0;
      const std::size_t cols[] = {2 * i, 2 * i + 1, 2 * i, 2 * i + 1};
      const std::size_t rows[] = {2 * j, 2 * j, 2 * j + 1, 2 * j + 1};
      for (int p = 0; p < 4; ++p) {
        if (cols[p] >= width || rows[p] >= height) continue;
        const std::size_t k = red_at(rows[p], cols[p]);
        if (k >= in.size()) continue;
        sb += in[k - 2];
        sg += in[k - 1];
        sr += in[k];
        ++n;
      }
      if (n == 0) continue;
      const int bm = static_cast<int>(sb / n), gm = static_cast<int>(sg / n), rm = static_cast<int>(sr / n);
      out.u[j * cw + i] = static_cast<std::uint8_t>(std::clamp(((112 * bm - 38 * rm - 74 * gm + 128) >> 8) + 128, 0, 255));
      out.v[j * cw + i] = static_cast<std::uint8_t>(std::clamp(((112 * rm - 94 * gm - 18 * bm + 128) >> 8) + 128, 0, 255));
    }
  }
  return out;
}

}  // namespace quelto::agent::encode::literal
