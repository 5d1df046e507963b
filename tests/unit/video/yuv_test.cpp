#include "agent/encode/yuv.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "unit/video/literal_yuv.hpp"

namespace quelto::agent::encode {
namespace {

using Bgr = std::array<std::uint8_t, 3>;

std::vector<std::uint8_t> picture_of(std::uint32_t w, std::uint32_t h, const std::vector<Bgr>& pixels) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    const Bgr& p = pixels[i % pixels.size()];
    out.insert(out.end(), {p[0], p[1], p[2], 0x5A});
  }
  return out;
}

TEST(BgraToI420, KnownColoursOfAUniformBlock) {
  struct Case {
    Bgr bgr;
    std::uint8_t y, u, v;
  };
  const Case cases[] = {
      {{255, 255, 255}, 235, 128, 128},  // white
      {{0, 0, 0}, 16, 128, 128},         // black
      {{0, 0, 255}, 82, 90, 240},        // red
      {{255, 0, 0}, 41, 240, 110},       // blue
      {{44, 10, 64}, 42, 135, 149},      // test-pattern background
  };
  for (const auto& c : cases) {
    const auto bytes = picture_of(2, 2, {c.bgr});
    const I420Buffer out = bgra_to_i420({bytes, 2, 2, 0});
    EXPECT_EQ(out.y_plane, std::vector<std::uint8_t>(4, c.y));
    EXPECT_EQ(out.u_plane, std::vector<std::uint8_t>{c.u});
    EXPECT_EQ(out.v_plane, std::vector<std::uint8_t>{c.v});
  }
}

TEST(BgraToI420, ChromaUsesTruncatedMeansAndEachPixelKeepsItsLuma) {
  // Two black and two white pixels: every channel averages 510 / 4 = 127.
  const auto bytes = picture_of(2, 2, {{0, 0, 0}, {255, 255, 255}});
  const I420Buffer out = bgra_to_i420({bytes, 2, 2, 0});
  EXPECT_EQ(out.y_plane, (std::vector<std::uint8_t>{16, 235, 16, 235}));
  EXPECT_EQ(out.u_plane[0], 128);
  EXPECT_EQ(out.v_plane[0], 128);
}

TEST(BgraToI420, OddSizesFormBlocksOfTheirOwn) {
  // 3 x 3: only pixels of column 2 are red, the rest black.
  std::vector<Bgr> px(9, Bgr{0, 0, 0});
  for (int r = 0; r < 3; ++r) px[r * 3 + 2] = {0, 0, 255};
  const auto bytes = picture_of(3, 3, px);
  const I420Buffer out = bgra_to_i420({bytes, 3, 3, 0});
  ASSERT_EQ(out.u_plane.size(), 4u);
  EXPECT_EQ(out.v_plane[1], 240);  // block (1, 0): column 2 of rows 0 and 1 only
  EXPECT_EQ(out.v_plane[3], 240);  // block (1, 1): pixel (2, 2) alone
  EXPECT_EQ(out.v_plane[0], 128);  // block (0, 0): all black

  const auto one = picture_of(1, 1, {{255, 0, 0}});
  const I420Buffer single = bgra_to_i420({one, 1, 1, 0});
  EXPECT_EQ(single.y_plane, std::vector<std::uint8_t>{41});
  EXPECT_EQ(single.u_plane, std::vector<std::uint8_t>{240});
  EXPECT_EQ(single.v_plane, std::vector<std::uint8_t>{110});
}

TEST(BgraToI420, StrideSkipsRowPaddingAndZeroMeansPacked) {
  const auto packed = picture_of(2, 2, {{0, 0, 255}, {255, 255, 255}, {0, 0, 0}, {255, 0, 0}});
  std::vector<std::uint8_t> padded(2 * 12, 0xEE);  // 4 bytes of junk after each row
  std::copy_n(packed.begin(), 8, padded.begin());
  std::copy_n(packed.begin() + 8, 8, padded.begin() + 12);
  const I420Buffer a = bgra_to_i420({packed, 2, 2, 0});
  const I420Buffer b = bgra_to_i420({padded, 2, 2, 12});
  const I420Buffer c = bgra_to_i420({packed, 2, 2, 8});
  EXPECT_EQ(a.y_plane, b.y_plane);
  EXPECT_EQ(a.u_plane, b.u_plane);
  EXPECT_EQ(a.v_plane, c.v_plane);
  EXPECT_EQ(a.y_plane, (std::vector<std::uint8_t>{82, 235, 16, 41}));
}

TEST(BgraToI420, ShortBufferLeavesMissingPixelsOut) {
  // The last pixel is missing: its luma is 0 and its block averages the three others.
  auto bytes = picture_of(2, 2, {{255, 255, 255}, {255, 255, 255}, {255, 255, 255}, {0, 0, 0}});
  bytes.resize(bytes.size() - 4);
  const I420Buffer out = bgra_to_i420({bytes, 2, 2, 0});
  EXPECT_EQ(out.y_plane, (std::vector<std::uint8_t>{235, 235, 235, 0}));
  EXPECT_EQ(out.u_plane[0], 128);

  const I420Buffer empty = bgra_to_i420({{}, 3, 3, 0});
  EXPECT_EQ(empty.y_plane, std::vector<std::uint8_t>(9, 0));
  EXPECT_EQ(empty.u_plane, std::vector<std::uint8_t>(4, 0));
}

TEST(BgraToI420, AlphaNeverChangesTheResult) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> a(40 * 6 * 4);
  for (auto& b : a) b = static_cast<std::uint8_t>(rng());
  auto b = a;
  for (std::size_t i = 3; i < b.size(); i += 4) b[i] = static_cast<std::uint8_t>(~b[i]);
  const I420Buffer x = bgra_to_i420({a, 40, 6, 0});
  const I420Buffer y = bgra_to_i420({b, 40, 6, 0});
  EXPECT_EQ(x.y_plane, y.y_plane);
  EXPECT_EQ(x.u_plane, y.u_plane);
  EXPECT_EQ(x.v_plane, y.v_plane);
}

void expect_matches_literal(std::span<const std::uint8_t> in, std::uint32_t w, std::uint32_t h, std::size_t stride,
                            I420Buffer& reused) {
  const literal::Planes want = literal::bgra_to_i420(in, w, h, stride);
  bgra_to_i420({in, w, h, stride}, reused);
  const auto where = testing::Message() << w << "x" << h << " stride " << stride << " bytes " << in.size();
  ASSERT_EQ(reused.y_plane, want.y) << where;
  ASSERT_EQ(reused.u_plane, want.u) << where;
  ASSERT_EQ(reused.v_plane, want.v) << where;
}

TEST(BgraToI420, FastPathIsBitIdenticalToTheLiteralAlgorithm) {
  std::mt19937 rng(2024);
  auto draw = [&](std::uint32_t lo, std::uint32_t hi) { return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng); };
  I420Buffer reused;  // carried across cases: stale contents must never show through
  for (int round = 0; round < 400; ++round) {
    const std::uint32_t w = round < 200 ? draw(1, 70) : draw(1, 700);
    const std::uint32_t h = draw(1, 9);
    const std::size_t packed = std::size_t{w} * 4;
    const std::size_t stride = std::array<std::size_t, 4>{0, packed, packed + draw(1, 67), packed - std::min<std::size_t>(packed, 4)}[draw(0, 3)];
    const std::size_t full = (stride ? stride : packed) * h;
    std::vector<std::uint8_t> in(draw(0, 3) == 0 ? draw(0, static_cast<std::uint32_t>(full)) : full);
    // Extremes as well as noise, so every clamp and lane limit is reached.
    for (auto& b : in) b = draw(0, 3) == 0 ? static_cast<std::uint8_t>(draw(0, 1) * 255) : static_cast<std::uint8_t>(rng());
    expect_matches_literal(in, w, h, stride, reused);
  }
  std::vector<std::uint8_t> hd(1920 * 1080 * 4);
  for (auto& b : hd) b = static_cast<std::uint8_t>(rng());
  expect_matches_literal(hd, 1920, 1080, 0, reused);
  expect_matches_literal(std::span(hd).first(hd.size() - 4 * 1919 - 1), 1920, 1080, 0, reused);
  expect_matches_literal(hd, 1917, 1081, 1920 * 4 - 8, reused);
}

TEST(ScaleBgra, HalvingAveragesExactTwoByTwoBoxes) {
  std::mt19937 rng(5);
  std::vector<std::uint8_t> in(1280 * 720 * 4);
  for (auto& b : in) b = static_cast<std::uint8_t>(rng());
  const auto out = scale_bgra({in, 1280, 720, 0}, 640, 360);
  ASSERT_EQ(out.size(), 640u * 360 * 4);
  for (const auto& [ox, oy] : {std::pair{0u, 0u}, {639u, 359u}, {317u, 101u}}) {
    for (int ch = 0; ch < 3; ++ch) {
      unsigned sum = 0;
      for (unsigned dy = 0; dy < 2; ++dy)
        for (unsigned dx = 0; dx < 2; ++dx) sum += in[((2 * oy + dy) * 1280 + 2 * ox + dx) * 4 + ch];
      EXPECT_EQ(out[(oy * 640 + ox) * 4 + ch], sum / 4);
    }
    EXPECT_EQ(out[(oy * 640 + ox) * 4 + 3], 255);
  }
}

TEST(ScaleBgra, StraddlingBoxesAndEnlargement) {
  const std::vector<std::uint8_t> row = {10, 20, 30, 0, 20, 40, 60, 0, 41, 81, 121, 0};
  EXPECT_EQ(scale_bgra({row, 3, 1, 0}, 2, 1), (std::vector<std::uint8_t>{15, 30, 45, 255, 30, 60, 90, 255}));

  const std::vector<std::uint8_t> square = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0};
  const auto big = scale_bgra({square, 2, 2, 0}, 4, 4);
  for (unsigned y = 0; y < 4; ++y) {
    for (unsigned x = 0; x < 4; ++x) {
      const unsigned src = ((y / 2) * 2 + x / 2) * 4;
      EXPECT_EQ(big[(y * 4 + x) * 4], square[src]) << x << "," << y;
      EXPECT_EQ(big[(y * 4 + x) * 4 + 2], square[src + 2]) << x << "," << y;
    }
  }
}

TEST(ScaleBgra, MissingPixelsGiveBlackWithOpaqueAlpha) {
  const std::vector<std::uint8_t> half = {100, 100, 100, 0};  // a 2 x 1 picture with one pixel
  EXPECT_EQ(scale_bgra({half, 2, 1, 0}, 2, 1), (std::vector<std::uint8_t>{100, 100, 100, 255, 0, 0, 0, 255}));
}

}  // namespace
}  // namespace quelto::agent::encode
