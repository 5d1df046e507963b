#include "agent/encode/yuv.hpp"

#include <algorithm>
#include <limits>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUELTO_YUV_AVX2 1
#endif

namespace quelto::agent::encode {

namespace {

// Where each row of a BGRA buffer starts and how much of it the buffer really holds.
// Offsets that would not fit a machine word are treated as past the end.
class BgraRows {
 public:
  explicit BgraRows(const BgraPicture& p)
      : data_(p.data.data()), size_(p.data.size()), stride_(p.stride ? p.stride : std::size_t{p.width} * 4),
        width_(p.width) {}

  // The first byte of row r, or nullptr when the row starts past the end.
  const std::uint8_t* row(std::uint64_t r) const {
    const std::size_t s = start(r);
    return s < size_ ? data_ + s : nullptr;
  }

  // Columns whose red byte lies inside the buffer; these are the pixels that count.
  std::uint32_t counted_columns(std::uint64_t r) const {
    const std::size_t s = start(r);
    if (s >= size_ || size_ - s < 3) return 0;
    return static_cast<std::uint32_t>(std::min<std::size_t>(width_, (size_ - s - 3) / 4 + 1));
  }

  // Columns whose four bytes all lie inside the buffer: safe for whole-pixel loads.
  std::uint32_t whole_columns(std::uint64_t r) const {
    const std::size_t s = start(r);
    if (s >= size_) return 0;
    return static_cast<std::uint32_t>(std::min<std::size_t>(width_, (size_ - s) / 4));
  }

 private:
  std::size_t start(std::uint64_t r) const {
    std::size_t s = 0;
    if (__builtin_mul_overflow(r, stride_, &s)) return std::numeric_limits<std::size_t>::max();
    return s;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t stride_;
  std::uint32_t width_;
};

constexpr std::uint8_t luma(const std::uint8_t* px) {
  const int b = px[0], g = px[1], r = px[2];
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

constexpr std::uint8_t clamp_byte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

constexpr std::uint8_t chroma_u(int b, int g, int r) { return clamp_byte(((112 * b - 38 * r - 74 * g + 128) >> 8) + 128); }
constexpr std::uint8_t chroma_v(int b, int g, int r) { return clamp_byte(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128); }

struct PlaneRows {
  std::uint8_t* y0;
  std::uint8_t* y1;  // nullptr for the last row of an odd height
  std::uint8_t* u;
  std::uint8_t* v;
};

// Every column from `first` on, any block shape, pixels outside the buffer left out.
void convert_edge(const BgraRows& in, std::uint64_t r0, bool has_r1, std::uint32_t width, std::uint32_t first,
                  const PlaneRows& out) {
  const std::uint32_t counted0 = in.counted_columns(r0);
  const std::uint32_t counted1 = has_r1 ? in.counted_columns(r0 + 1) : 0;
  const std::uint8_t* row0 = in.row(r0);
  const std::uint8_t* row1 = has_r1 ? in.row(r0 + 1) : nullptr;
  for (std::uint32_t c = first; c < width; ++c) {
    out.y0[c] = c < counted0 ? luma(row0 + std::size_t{c} * 4) : 0;
    if (has_r1) out.y1[c] = c < counted1 ? luma(row1 + std::size_t{c} * 4) : 0;
  }
  const std::uint32_t chroma_width = width - width / 2;
  for (std::uint32_t i = first / 2; i < chroma_width; ++i) {
    int sum_b = 0, sum_g = 0, sum_r = 0, n = 0;
    auto add = [&](const std::uint8_t* row, std::uint32_t counted, std::uint32_t c) {
      if (c >= width || c >= counted) return;
      const std::uint8_t* px = row + std::size_t{c} * 4;
      sum_b += px[0];
      sum_g += px[1];
      sum_r += px[2];
      ++n;
    };
    for (std::uint32_t c = 2 * i; c < 2 * i + 2; ++c) {
      add(row0, counted0, c);
      if (has_r1) add(row1, counted1, c);
    }
    if (n == 0) {
      out.u[i] = 0;
      out.v[i] = 0;
      continue;
    }
    const int b = sum_b / n, g = sum_g / n, r = sum_r / n;
    out.u[i] = chroma_u(b, g, r);
    out.v[i] = chroma_v(b, g, r);
  }
}

// Whole 2x2 blocks of columns [first, last), every byte known to be inside the buffer.
void convert_whole_blocks(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t first,
                          std::uint32_t last, const PlaneRows& out) {
  for (std::uint32_t c = first; c < last; c += 2) {
    const std::uint8_t* a = row0 + std::size_t{c} * 4;
    const std::uint8_t* b = row1 + std::size_t{c} * 4;
    out.y0[c] = luma(a);
    out.y0[c + 1] = luma(a + 4);
    out.y1[c] = luma(b);
    out.y1[c + 1] = luma(b + 4);
    const int mean_b = (a[0] + a[4] + b[0] + b[4]) >> 2;
    const int mean_g = (a[1] + a[5] + b[1] + b[5]) >> 2;
    const int mean_r = (a[2] + a[6] + b[2] + b[6]) >> 2;
    out.u[c / 2] = chroma_u(mean_b, mean_g, mean_r);
    out.v[c / 2] = chroma_v(mean_b, mean_g, mean_r);
  }
}

#ifdef QUELTO_YUV_AVX2

// The same integer formulas, 16 columns of two rows per step. Every intermediate fits
// its 16-bit lane, so the result is bit-identical to the scalar code:
//  - luma: 25B + 103G and 66R + 26G per pixel (each at most 32640), their sum plus
//    128 + 16 * 256 shifted right by 8;
//  - chroma: 2x2 channel sums (at most 1020) shifted right by 2 give the truncated means;
//    112B - 74G and -38R (or -18B - 94G and 112R) summed lie within +-28560, and adding
//    128 + 128 * 256 makes the arithmetic shift a logical one.
__attribute__((target("avx2"))) __m256i luma_words(__m256i pixels) {
  const __m256i to_bgrg = _mm256_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13,  //
                                           0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13);
  const __m256i weights = _mm256_set1_epi32(25 | (103 << 8) | (66 << 16) | (26 << 24));
  return _mm256_maddubs_epi16(_mm256_shuffle_epi8(pixels, to_bgrg), weights);
}

__attribute__((target("avx2"))) __m128i luma16(__m256i first8, __m256i next8) {
  const __m256i bias = _mm256_set1_epi16(128 + (16 << 8));
  __m256i y = _mm256_hadd_epi16(luma_words(first8), luma_words(next8));  // [0-3 8-11 | 4-7 12-15]
  y = _mm256_srli_epi16(_mm256_add_epi16(y, bias), 8);
  const __m256i bytes = _mm256_packus_epi16(y, y);
  return _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
}

// Per pixel pair: the sums of B, G and R of the two pixels (and a zero word).
__attribute__((target("avx2"))) __m256i pair_sums(__m256i pixels) {
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, -128, -128, 8, 12, 9, 13, 10, 14, -128, -128,  //
                                         0, 4, 1, 5, 2, 6, -128, -128, 8, 12, 9, 13, 10, 14, -128, -128);
  return _mm256_maddubs_epi16(_mm256_shuffle_epi8(pixels, pairs), _mm256_set1_epi8(1));
}

__attribute__((target("avx2"))) void convert_whole_blocks_avx2(const std::uint8_t* row0, const std::uint8_t* row1,
                                                               std::uint32_t columns, const PlaneRows& out) {
  const __m256i u_weights = _mm256_set1_epi32(112 | ((-74 & 0xFF) << 8) | ((-38 & 0xFF) << 16));
  const __m256i v_weights = _mm256_set1_epi32((-18 & 0xFF) | ((-94 & 0xFF) << 8) | (112 << 16));
  const __m256i chroma_bias = _mm256_set1_epi16(static_cast<short>(128 + (128 << 8)));
  for (std::uint32_t c = 0; c < columns; c += 16) {
    const auto* p0 = reinterpret_cast<const __m256i*>(row0 + std::size_t{c} * 4);
    const auto* p1 = reinterpret_cast<const __m256i*>(row1 + std::size_t{c} * 4);
    const __m256i a0 = _mm256_loadu_si256(p0), b0 = _mm256_loadu_si256(p0 + 1);
    const __m256i a1 = _mm256_loadu_si256(p1), b1 = _mm256_loadu_si256(p1 + 1);

    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.y0 + c), luma16(a0, b0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.y1 + c), luma16(a1, b1));

    const __m256i means_a = _mm256_srli_epi16(_mm256_add_epi16(pair_sums(a0), pair_sums(a1)), 2);
    const __m256i means_b = _mm256_srli_epi16(_mm256_add_epi16(pair_sums(b0), pair_sums(b1)), 2);
    const __m256i means = _mm256_packus_epi16(means_a, means_b);  // blocks [0 1 4 5 | 2 3 6 7]
    __m256i uv = _mm256_hadd_epi16(_mm256_maddubs_epi16(means, u_weights), _mm256_maddubs_epi16(means, v_weights));
    uv = _mm256_srli_epi16(_mm256_add_epi16(uv, chroma_bias), 8);  // [U0 U1 U4 U5 V0 V1 V4 V5 | U2 U3 ...]
    const __m256i bytes = _mm256_packus_epi16(uv, uv);
    const __m128i ordered = _mm_unpacklo_epi16(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out.u + c / 2), ordered);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out.v + c / 2), _mm_srli_si128(ordered, 8));
  }
}

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

#endif

void convert_block_row(const BgraRows& in, std::uint32_t width, std::uint64_t r0, bool has_r1, const PlaneRows& out) {
  std::uint32_t done = 0;
  if (has_r1) {
    const std::uint32_t whole = std::min(in.whole_columns(r0), in.whole_columns(r0 + 1)) & ~1U;
#ifdef QUELTO_YUV_AVX2
    if (cpu_has_avx2()) {
      done = whole & ~15U;
      convert_whole_blocks_avx2(in.row(r0), in.row(r0 + 1), done, out);
    }
#endif
    convert_whole_blocks(in.row(r0), in.row(r0 + 1), done, whole, out);
    done = whole;
  }
  convert_edge(in, r0, has_r1, width, done, out);
}

void size_planes(I420Buffer& out, std::uint32_t width, std::uint32_t height) {
  out.width = width;
  out.height = height;
  const std::size_t chroma = std::size_t{out.chroma_width()} * out.chroma_height();
  out.y_plane.resize(std::size_t{width} * height);
  out.u_plane.resize(chroma);
  out.v_plane.resize(chroma);
}

// [first, last) of source positions covered by target position `t` of `count`.
struct Span {
  std::uint64_t first;
  std::uint64_t last;
};

Span box_span(std::uint64_t t, std::uint64_t source, std::uint64_t count) {
  const std::uint64_t first = t * source / count;
  const std::uint64_t ceil_last = ((t + 1) * source + count - 1) / count;
  return {first, std::max(std::min(ceil_last, source), first + 1)};
}

}  // namespace

void bgra_to_i420(const BgraPicture& picture, I420Buffer& out) {
  const std::uint32_t width = picture.width;
  const std::uint32_t height = picture.height;
  size_planes(out, width, height);
  const BgraRows in(picture);
  const std::uint32_t chroma_width = out.chroma_width();
  for (std::uint32_t j = 0; j < out.chroma_height(); ++j) {
    const std::uint64_t r0 = std::uint64_t{j} * 2;
    const bool has_r1 = r0 + 1 < height;
    const PlaneRows rows{out.y_plane.data() + r0 * width, has_r1 ? out.y_plane.data() + (r0 + 1) * width : nullptr,
                         out.u_plane.data() + std::size_t{j} * chroma_width,
                         out.v_plane.data() + std::size_t{j} * chroma_width};
    convert_block_row(in, width, r0, has_r1, rows);
  }
}

I420Buffer bgra_to_i420(const BgraPicture& picture) {
  I420Buffer out;
  bgra_to_i420(picture, out);
  return out;
}

std::vector<std::uint8_t> scale_bgra(const BgraPicture& picture, std::uint32_t target_width,
                                     std::uint32_t target_height) {
  const std::uint64_t tw = std::max(target_width, 1U);
  const std::uint64_t th = std::max(target_height, 1U);
  std::vector<std::uint8_t> out(tw * th * 4, 0);
  const BgraRows in(picture);
  std::vector<Span> columns(tw);
  for (std::uint64_t ox = 0; ox < tw; ++ox) columns[ox] = box_span(ox, picture.width, tw);

  for (std::uint64_t oy = 0; oy < th; ++oy) {
    const Span rows = box_span(oy, picture.height, th);
    for (std::uint64_t ox = 0; ox < tw; ++ox) {
      std::uint64_t sum_b = 0, sum_g = 0, sum_r = 0, n = 0;
      for (std::uint64_t y = rows.first; y < rows.last; ++y) {
        const std::uint64_t counted = in.counted_columns(y);
        const std::uint8_t* row = in.row(y);
        for (std::uint64_t x = columns[ox].first; x < std::min(columns[ox].last, counted); ++x) {
          sum_b += row[x * 4];
          sum_g += row[x * 4 + 1];
          sum_r += row[x * 4 + 2];
          ++n;
        }
      }
      std::uint8_t* px = out.data() + (oy * tw + ox) * 4;
      if (n > 0) {
        px[0] = static_cast<std::uint8_t>(sum_b / n);
        px[1] = static_cast<std::uint8_t>(sum_g / n);
        px[2] = static_cast<std::uint8_t>(sum_r / n);
      }
      px[3] = 255;
    }
  }
  return out;
}

}  // namespace quelto::agent::encode
