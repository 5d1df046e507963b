#include "agent/session/bitrate.hpp"

#include <gtest/gtest.h>

namespace quelto::agent::session {
namespace {

const std::vector<DisplaySize> kSynthetic = {{"sintetico_0", 1280, 720}, {"sintetico_1", 1024, 640}};

TEST(SplitBitrate, ReproducesTheWorkedExamples) {
  struct Case {
    std::uint32_t total;
    std::vector<DisplaySize> displays;
    std::optional<std::string_view> focus;
    BitrateSplit want;
  };
  const std::vector<DisplaySize> one = {{"a", 1920, 1080}};
  const std::vector<DisplaySize> three = {{"a", 1920, 1080}, {"b", 1920, 1080}, {"c", 1280, 1024}};
  const Case cases[] = {
      {100, one, {}, {{"a", 300}}},
      {300, one, {}, {{"a", 300}}},
      {301, one, {}, {{"a", 301}}},
      {4000, one, {}, {{"a", 4000}}},
      {8000, kSynthetic, {}, {{"sintetico_0", 4314}, {"sintetico_1", 3685}}},
      {8000, kSynthetic, "sintetico_1", {{"sintetico_0", 3054}, {"sintetico_1", 4945}}},
      {8000, kSynthetic, "sintetico_0", {{"sintetico_0", 5505}, {"sintetico_1", 2494}}},
      {8000, kSynthetic, "nadie", {{"sintetico_0", 4314}, {"sintetico_1", 3685}}},
      {4000, kSynthetic, {}, {{"sintetico_0", 2144}, {"sintetico_1", 1855}}},
      {12000, three, {}, {{"a", 4271}, {"b", 4271}, {"c", 3457}}},
      {600, kSynthetic, {}, {{"sintetico_0", 300}, {"sintetico_1", 300}}},
      {500, kSynthetic, {}, {{"sintetico_0", 250}, {"sintetico_1", 250}}},
      {601, kSynthetic, {}, {{"sintetico_0", 300}, {"sintetico_1", 300}}},
      {1, kSynthetic, {}, {{"sintetico_0", 1}, {"sintetico_1", 1}}},
      {0, kSynthetic, {}, {{"sintetico_0", 1}, {"sintetico_1", 1}}},
      {8000, {}, {}, {}},
      // The largest total still splits without wrapping (values from split_reference.py).
      {4'294'967'295U, {{"big", 65535, 65535}, {"dot", 1, 1}}, {}, {{"big", 4'294'901'548U}, {"dot", 65'835}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_bitrate(c.total, c.displays, c.focus), c.want)
        << "total " << c.total << " focus " << c.focus.value_or("-");
  }
}

TEST(SplitBitrate, ADisplayListedTwiceKeepsTheLaterShare) {
  // Both entries take part in the weights; the map keeps the second share of "a".
  const std::vector<DisplaySize> twice = {{"a", 1280, 720}, {"b", 640, 480}, {"a", 320, 240}};
  EXPECT_EQ(split_bitrate(9000, twice, std::nullopt), (BitrateSplit{{"a", 1553}, {"b", 2806}}));
}

// Records what the split asks of each encoder.
class RecordingEncoder final : public encode::VideoEncoder {
 public:
  RecordingEncoder(std::vector<std::uint32_t>& asked, bool fails) : asked_(asked), fails_(fails) {}
  Result<std::optional<encode::EncodedFrame>> encode(const capture::CapturedFrame&) override { return std::nullopt; }
  void request_keyframe() override {}
  Status set_bitrate(std::uint32_t kbps) override {
    asked_.push_back(kbps);
    if (fails_) return fail(Error("sin memoria").context("no se pudo crear el encoder openh264"));
    return {};
  }
  std::string_view codec() const override { return "fake"; }

 private:
  std::vector<std::uint32_t>& asked_;
  bool fails_;
};

TEST(ApplyBitrateSplit, SetsEachEncoderAndStopsAtTheFirstError) {
  std::vector<std::uint32_t> first, second;
  EncoderMap encoders;
  encoders["sintetico_0"] = std::make_unique<RecordingEncoder>(first, false);
  encoders["sintetico_1"] = std::make_unique<RecordingEncoder>(second, false);
  ASSERT_TRUE(apply_bitrate_split(encoders, kSynthetic, 8000, "sintetico_0").has_value());
  EXPECT_EQ(first, std::vector<std::uint32_t>{5505});
  EXPECT_EQ(second, std::vector<std::uint32_t>{2494});

  EXPECT_TRUE(apply_bitrate_split(encoders, {}, 8000, std::nullopt).has_value());  // no displays: nothing
  EXPECT_EQ(first.size(), 1u);

  std::vector<std::uint32_t> failing, after;
  EncoderMap broken;
  broken["sintetico_0"] = std::make_unique<RecordingEncoder>(failing, true);
  broken["sintetico_1"] = std::make_unique<RecordingEncoder>(after, false);
  const Status result = apply_bitrate_split(broken, kSynthetic, 8000, std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "no se pudo crear el encoder openh264: sin memoria");
  EXPECT_TRUE(after.empty());
}

}  // namespace
}  // namespace quelto::agent::session
