#include "agent/capture/sintetico.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace quelto::agent::capture {

namespace {

static_assert(std::endian::native == std::endian::little, "the background is kept as little-endian BGRA words");

constexpr std::uint32_t kBarWidth = 64;
constexpr std::uint32_t kBarStep = 8;
constexpr std::uint32_t kPatternPeriod = 256;  // green is the row number mod 256

// Blue = column mod 256, green = row mod 256, red 64, alpha 255; the bar is all 0xFF.
constexpr std::uint32_t background(std::uint32_t x, std::uint32_t y) {
  return 0xFF000000U | (64U << 16) | ((y & 0xFFU) << 8) | (x & 0xFFU);
}

CaptureDisplay display(std::string id, std::string name, std::uint32_t w, std::uint32_t h, std::int32_t x,
                       std::int32_t y, bool primary) {
  return CaptureDisplay{std::move(id), std::move(name), w, h, x, y, 1.0F, primary};
}

// The changed region: the bar's place now and, except just after it wrapped, the one
// before.
DirtyRect dirty_around_bar(std::uint32_t x0, std::uint32_t w, std::uint32_t h) {
  const std::uint32_t x = x0 < kBarWidth ? 0 : x0 - kBarWidth;
  const std::uint32_t right = std::min(w, x0 + 2 * kBarWidth);
  return DirtyRect{x, 0, right - x, h};
}

}  // namespace

SyntheticSource::SyntheticSource(std::vector<CaptureDisplay> displays, const MonotonicClock& clock)
    : displays_(std::move(displays)), backgrounds_(displays_.size()), canvases_(displays_.size()), clock_(&clock) {}

Result<std::vector<CaptureDisplay>> SyntheticSource::displays() { return displays_; }

Status SyntheticSource::set_active_displays(std::span<const std::string> ids) {
  if (ids.empty()) return fail("hay que activar al menos un monitor");
  std::vector<std::size_t> active;
  active.reserve(ids.size());
  for (const auto& id : ids) {
    const auto it = std::ranges::find(displays_, id, &CaptureDisplay::id);
    if (it == displays_.end()) return fail(fmt::format("no existe el monitor {}", id));
    active.push_back(static_cast<std::size_t>(it - displays_.begin()));
  }
  active_ = std::move(active);
  return {};
}

Result<std::vector<DisplayFrame>> SyntheticSource::capture_all() {
  const std::vector<std::size_t> active = active_;
  std::vector<DisplayFrame> frames;
  frames.reserve(active.size());
  for (const std::size_t index : active) {
    frames.emplace_back(displays_[index].id, draw(index, frame_counter_++));
  }
  return frames;
}

const std::vector<std::uint32_t>& SyntheticSource::background_rows(std::size_t index) {
  std::vector<std::uint32_t>& rows = backgrounds_[index];
  if (rows.empty()) {
    const std::uint32_t w = displays_[index].width;
    const std::uint32_t distinct = std::min(displays_[index].height, kPatternPeriod);
    rows.resize(std::size_t{w} * distinct);
    for (std::uint32_t y = 0; y < distinct; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) rows[std::size_t{y} * w + x] = background(x, y);
    }
  }
  return rows;
}

void SyntheticSource::paint_background(std::size_t index, std::vector<std::uint8_t>& pixels, std::uint32_t first,
                                       std::uint32_t last) {
  const std::uint32_t w = displays_[index].width;
  const std::uint32_t h = displays_[index].height;
  const std::size_t stride = std::size_t{w} * 4;
  const auto* background = reinterpret_cast<const std::uint8_t*>(background_rows(index).data());
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = background + std::size_t{y % kPatternPeriod} * stride;
    std::memcpy(pixels.data() + y * stride + std::size_t{first} * 4, row + std::size_t{first} * 4,
                std::size_t{last - first} * 4);
  }
}

CapturedFrame SyntheticSource::draw(std::size_t index, std::uint64_t count) {
  const std::uint32_t w = displays_[index].width;
  const std::uint32_t h = displays_[index].height;
  const std::uint32_t x0 = static_cast<std::uint32_t>(count * kBarStep) % std::max(w, 1U);
  const std::uint32_t stride = w * 4;
  const std::uint32_t bar_end = std::min(w, x0 + kBarWidth);

  Canvas& canvas = canvases_[index];
  if (canvas.pixels && canvas.pixels.use_count() == 1) {
    // Nobody holds the last picture any more: only the bar moves.
    paint_background(index, *canvas.pixels, canvas.bar_x, std::min(w, canvas.bar_x + kBarWidth));
  } else {
    // The last picture is still in use (or there is none yet): draw into new storage.
    canvas.pixels = std::make_shared<std::vector<std::uint8_t>>();
    canvas.pixels->resize(std::size_t{stride} * h);
    paint_background(index, *canvas.pixels, 0, w);
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    std::memset(canvas.pixels->data() + std::size_t{y} * stride + std::size_t{x0} * 4, 0xFF,
                std::size_t{bar_end - x0} * 4);
  }
  canvas.bar_x = x0;

  CapturedFrame frame;
  frame.data = canvas.pixels;
  frame.dirty.push_back(dirty_around_bar(x0, w, h));
  frame.captured_at = clock_->now();
  frame.stride = stride;
  frame.width = w;
  frame.height = h;
  return frame;
}

std::vector<CaptureDisplay> single_synthetic_display() {
  return {display("sintetico_0", "Pantalla de prueba", 1280, 720, 0, 0, true)};
}

std::vector<CaptureDisplay> dual_synthetic_displays() {
  return {display("sintetico_0", "Pantalla 1", 1280, 720, 0, 0, true),
          display("sintetico_1", "Pantalla 2", 1024, 640, 1280, 80, false)};
}

std::unique_ptr<SyntheticSource> synthetic_single_screen(const MonotonicClock& clock) {
  return std::make_unique<SyntheticSource>(single_synthetic_display(), clock);
}

std::unique_ptr<SyntheticSource> synthetic_dual_screen(const MonotonicClock& clock) {
  return std::make_unique<SyntheticSource>(dual_synthetic_displays(), clock);
}

}  // namespace quelto::agent::capture
