#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/capture/sintetico.hpp"
#include "common/log.hpp"

namespace quelto::agent::capture {
namespace {

struct Pixel {
  std::uint8_t b, g, r, a;
  bool operator==(const Pixel&) const = default;
};

Pixel pixel_at(const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.data->data() + y * f.stride + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

constexpr Pixel kWhite{255, 255, 255, 255};

// The columns the bar covers on row `y`.
std::pair<std::uint32_t, std::uint32_t> bar_columns(const CapturedFrame& f, std::uint32_t y) {
  std::uint32_t first = f.width, last = 0;
  for (std::uint32_t x = 0; x < f.width; ++x) {
    if (pixel_at(f, x, y) == kWhite) {
      first = std::min(first, x);
      last = x;
    }
  }
  return {first, last};
}

class WithCaptureVariable : public testing::Test {
 protected:
  ~WithCaptureVariable() override { unsetenv("QUELTO_CAPTURA"); }
};

TEST_F(WithCaptureVariable, ChoosesTheLayoutFromTheVariable) {
  struct Case {
    const char* value;  // nullptr: unset
    std::size_t displays;
    platform::VirtualScreen screen;  // what input positions are scaled to
    std::string_view logged;
    log::Level level;
  };
  const Case cases[] = {
      {"sintetica", 1, {0, 0, 1280, 720}, "captura sintética, pedida por QUELTO_CAPTURA", log::Level::info},
      {"sintetica-doble", 2, {0, 0, 2304, 720}, "dos pantallas sintéticas, pedidas por QUELTO_CAPTURA", log::Level::info},
      {nullptr, 1, {0, 0, 1280, 720}, "sin captura real en esta plataforma: se transmite un patrón de prueba", log::Level::warn},
      {"Sintetica", 1, {0, 0, 1280, 720}, "sin captura real en esta plataforma: se transmite un patrón de prueba", log::Level::warn},
      {"sintetica ", 1, {0, 0, 1280, 720}, "sin captura real en esta plataforma: se transmite un patrón de prueba", log::Level::warn},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("QUELTO_CAPTURA", c.value, 1);
    } else {
      unsetenv("QUELTO_CAPTURA");
    }
    log::CaptureSink sink;
    auto source = open_capture_source();
    ASSERT_TRUE(source.has_value());
    const auto displays = (*source)->displays().value();
    ASSERT_EQ(displays.size(), c.displays) << (c.value ? c.value : "(unset)");
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, c.logged);
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].target, "quelto_agent::session::runner");  // opened beside the runner
    EXPECT_EQ(platform::system_input().virtual_screen(), c.screen);
    if (c.displays == 1) {
      EXPECT_EQ(displays[0], (CaptureDisplay{"sintetico_0", "Pantalla de prueba", 1280, 720, 0, 0, 1.0F, true}));
    } else {
      EXPECT_EQ(displays[0], (CaptureDisplay{"sintetico_0", "Pantalla 1", 1280, 720, 0, 0, 1.0F, true}));
      EXPECT_EQ(displays[1], (CaptureDisplay{"sintetico_1", "Pantalla 2", 1024, 640, 1280, 80, 1.0F, false}));
    }
  }
}

TEST(BoundingBox, SpansDisplaysLeftOfAndAboveThePrimary) {
  const std::vector<CaptureDisplay> displays = {
      {"a", "A", 1920, 1080, 0, 0, 1.0F, true},
      {"b", "B", 1280, 1024, -1280, -200, 1.0F, false},
      {"c", "C", 800, 600, 1920, 900, 1.0F, false},
  };
  EXPECT_EQ(bounding_box(displays), (platform::VirtualScreen{-1280, -200, 4000, 1700}));
  EXPECT_EQ(bounding_box(std::span(displays).first(1)), (platform::VirtualScreen{0, 0, 1920, 1080}));
}

TEST(SyntheticSource, DrawsTheBarOverTheGradientAndMarksItsRegion) {
  ManualMonotonicClock clock;
  auto source = synthetic_single_screen(clock);
  const CapturedFrame first = *source->capture().value();
  EXPECT_EQ(first.width, 1280u);
  EXPECT_EQ(first.height, 720u);
  EXPECT_EQ(first.stride, 1280u * 4);
  EXPECT_EQ(first.data->size(), 3'686'400u);
  EXPECT_EQ(first.captured_at, clock.now());
  EXPECT_EQ(bar_columns(first, 0), std::pair(0u, 63u));
  EXPECT_EQ(bar_columns(first, 719), std::pair(0u, 63u));
  EXPECT_EQ(first.dirty, (std::vector<DirtyRect>{{0, 0, 128, 720}}));
  EXPECT_EQ(pixel_at(first, 300, 10), (Pixel{44, 10, 64, 255}));
  EXPECT_EQ(pixel_at(first, 64, 300), (Pixel{64, 44, 64, 255}));

  const CapturedFrame second = *source->capture().value();
  EXPECT_EQ(bar_columns(second, 5), std::pair(8u, 71u));
  EXPECT_EQ(second.dirty, (std::vector<DirtyRect>{{0, 0, 136, 720}}));
}

TEST(SyntheticSource, BarIsCutAtTheRightEdgeAndStartsOver) {
  auto source = synthetic_single_screen();
  for (int i = 0; i < 159; ++i) ASSERT_TRUE(source->capture().has_value());
  const CapturedFrame edge = *source->capture().value();  // count 159: x0 = 1272
  EXPECT_EQ(bar_columns(edge, 0), std::pair(1272u, 1279u));
  EXPECT_EQ(pixel_at(edge, 0, 0), (Pixel{0, 0, 64, 255}));  // no wrap to the left
  EXPECT_EQ(edge.dirty, (std::vector<DirtyRect>{{1208, 0, 72, 720}}));
  const CapturedFrame wrapped = *source->capture().value();
  EXPECT_EQ(bar_columns(wrapped, 0), std::pair(0u, 63u));
}

TEST(SyntheticSource, ReusesThePictureNobodyHoldsAndDrawsTheSamePixels) {
  // One source whose frames are dropped before the next capture (drawn in place), one
  // whose previous frame is always still held (drawn afresh): every picture is the same,
  // across a wrap of the bar.
  auto in_place = synthetic_single_screen();
  auto afresh = synthetic_single_screen();
  CapturedFrame held = *afresh->capture().value();
  const std::uint8_t* storage = nullptr;
  ASSERT_TRUE(in_place->capture().has_value());
  for (int i = 1; i < 170; ++i) {
    const CapturedFrame fresh = *afresh->capture().value();
    EXPECT_NE(fresh.data, held.data);
    held = fresh;
    const CapturedFrame reused = *in_place->capture().value();
    if (storage != nullptr) {
      EXPECT_EQ(reused.data->data(), storage) << "frame " << i;
    }
    storage = reused.data->data();
    ASSERT_EQ(*reused.data, *fresh.data) << "frame " << i;
    EXPECT_EQ(reused.dirty, fresh.dirty);
  }
}

TEST(SyntheticSource, ActiveDisplaysShareOneCount) {
  auto source = synthetic_dual_screen();
  const std::vector<std::string> both = {"sintetico_0", "sintetico_1"};
  ASSERT_TRUE(source->set_active_displays(both).has_value());
  const auto frames = source->capture_all().value();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].first, "sintetico_0");
  EXPECT_EQ(frames[1].first, "sintetico_1");
  EXPECT_EQ(bar_columns(frames[0].second, 0).first, 0u);
  EXPECT_EQ(bar_columns(frames[1].second, 0).first, 8u);
  EXPECT_EQ(frames[1].second.width, 1024u);
  const auto next = source->capture_all().value();
  EXPECT_EQ(bar_columns(next[0].second, 0).first, 16u);  // 16 pixels per call per display
  EXPECT_EQ(bar_columns(next[1].second, 0).first, 24u);

  const std::vector<std::string> twice = {"sintetico_0", "sintetico_0"};
  ASSERT_TRUE(source->set_active_displays(twice).has_value());
  const auto same = source->capture_all().value();
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[0].first, "sintetico_0");
  EXPECT_EQ(same[1].first, "sintetico_0");
  EXPECT_EQ(bar_columns(same[1].second, 0).first, bar_columns(same[0].second, 0).first + 8);
}

TEST(SyntheticSource, RefusedActivationKeepsThePreviousList) {
  auto source = synthetic_single_screen();
  const std::vector<std::string> unknown = {"sintetico_1"};
  const auto refused = source->set_active_displays(unknown);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "no existe el monitor sintetico_1");
  const auto empty = source->set_active_displays({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "hay que activar al menos un monitor");
  EXPECT_FALSE(source->select_display("otro").has_value());
  const auto frames = source->capture_all().value();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, "sintetico_0");
}

TEST_F(WithCaptureVariable, MonitorsNameTheTracksThatCarryThem) {
  setenv("QUELTO_CAPTURA", "sintetica-doble", 1);
  const auto untracked = list_monitors({});
  ASSERT_EQ(untracked.size(), 2u);
  EXPECT_FALSE(untracked[0].track_id.has_value());
  EXPECT_FALSE(untracked[1].track_id.has_value());

  const std::vector<std::string> tracked = {"sintetico_0"};
  const auto monitors = list_monitors(tracked);
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].track_id, "quelto-sintetico_0");
  EXPECT_FALSE(monitors[1].track_id.has_value());
  EXPECT_EQ(json::write(to_json(monitors[0])).value(),
            R"({"height":720,"id":"sintetico_0","name":"Pantalla 1","primary":true,"scale":1.0,)"
            R"("track_id":"quelto-sintetico_0","width":1280,"x":0,"y":0})");
  EXPECT_EQ(json::write(to_json(monitors[1])).value(),
            R"({"height":640,"id":"sintetico_1","name":"Pantalla 2","primary":false,"scale":1.0,)"
            R"("width":1024,"x":1280,"y":80})");
}

}  // namespace
}  // namespace quelto::agent::capture
