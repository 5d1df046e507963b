#pragma once
// A moving test pattern for one or two simulated displays: a white bar 64 pixels wide
// that moves 8 pixels to the right per drawn frame over a blue/green gradient.

#include <cstdint>
#include <memory>
#include <vector>

#include "agent/capture/source.hpp"
#include "common/clock.hpp"

namespace quelto::agent::capture {

class SyntheticSource final : public CaptureSource {
 public:
  // The clock stamps each frame's capture instant; it must outlive the source.
  explicit SyntheticSource(std::vector<CaptureDisplay> displays,
                           const MonotonicClock& clock = system_monotonic_clock());

  Result<std::vector<CaptureDisplay>> displays() override;
  Status set_active_displays(std::span<const std::string> ids) override;
  Result<std::vector<DisplayFrame>> capture_all() override;

 private:
  // A display's last picture and where its bar stands in it.
  struct Canvas {
    std::shared_ptr<std::vector<std::uint8_t>> pixels;
    std::uint32_t bar_x = 0;
  };

  CapturedFrame draw(std::size_t index, std::uint64_t count);
  const std::vector<std::uint32_t>& background_rows(std::size_t index);
  // Background over columns [first, last) of every row of `pixels`.
  void paint_background(std::size_t index, std::vector<std::uint8_t>& pixels, std::uint32_t first,
                        std::uint32_t last);

  std::vector<CaptureDisplay> displays_;
  // By display: its distinct background rows (the pattern repeats every 256 rows),
  // drawn on first use and copied from then on.
  std::vector<std::vector<std::uint32_t>> backgrounds_;
  std::vector<Canvas> canvases_;  // by display
  std::vector<std::size_t> active_{0};
  std::uint64_t frame_counter_ = 0;  // one count shared by every display
  const MonotonicClock* clock_;
};

// "sintetico_0", 1280 x 720.
std::vector<CaptureDisplay> single_synthetic_display();
// "sintetico_0", 1280 x 720 at (0, 0), and "sintetico_1", 1024 x 640 at (1280, 80).
std::vector<CaptureDisplay> dual_synthetic_displays();

std::unique_ptr<SyntheticSource> synthetic_single_screen(const MonotonicClock& clock = system_monotonic_clock());
std::unique_ptr<SyntheticSource> synthetic_dual_screen(const MonotonicClock& clock = system_monotonic_clock());

}  // namespace quelto::agent::capture
