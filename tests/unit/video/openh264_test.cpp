#include "agent/encode/openh264.hpp"

#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <cmath>

#include "agent/capture/sintetico.hpp"
#include "common/log.hpp"

namespace quelto::agent::encode {
namespace {

using capture::CapturedFrame;

// OpenH264's own decoder, to check what the encoder wrote.
class Decoder {
 public:
  struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> luma;  // packed, width bytes per row
  };

  Decoder() {
    EXPECT_EQ(WelsCreateDecoder(&decoder_), 0);
    SDecodingParam params{};
    params.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    EXPECT_EQ(decoder_->Initialize(&params), 0);
  }
  ~Decoder() {
    decoder_->Uninitialize();
    WelsDestroyDecoder(decoder_);
  }

  std::optional<Picture> decode(const std::vector<std::uint8_t>& access_unit) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    const DECODING_STATE state =
        decoder_->DecodeFrameNoDelay(access_unit.data(), static_cast<int>(access_unit.size()), planes, &info);
    EXPECT_EQ(state, dsErrorFree);
    if (info.iBufferStatus != 1) return std::nullopt;
    const auto& sys = info.UsrData.sSystemBuffer;
    Picture p{static_cast<std::uint32_t>(sys.iWidth), static_cast<std::uint32_t>(sys.iHeight), {}};
    for (int y = 0; y < sys.iHeight; ++y) {
      const unsigned char* row = planes[0] + static_cast<std::ptrdiff_t>(y) * sys.iStride[0];
      p.luma.insert(p.luma.end(), row, row + sys.iWidth);
    }
    return p;
  }

 private:
  ISVCDecoder* decoder_ = nullptr;
};

double luma_psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double squared = 0;
  for (std::size_t i = 0; i < a.size(); ++i) squared += (a[i] - b[i]) * (a[i] - b[i]);
  const double mse = squared / static_cast<double>(a.size());
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

std::vector<int> nal_types(const std::vector<std::uint8_t>& s) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) types.push_back(s[i + 3] & 0x1F);
  }
  return types;
}

bool has_idr(const EncodedFrame& f) { return std::ranges::count(nal_types(f.data), 5) > 0; }

CapturedFrame unchanged(CapturedFrame f) {
  f.dirty.clear();
  return f;
}

std::unique_ptr<H264Encoder> make_encoder(std::uint32_t w, std::uint32_t h, std::uint32_t kbps = 4000) {
  auto encoder = H264Encoder::create(w, h, kbps, 30);
  EXPECT_TRUE(encoder.has_value());
  return encoder ? std::move(*encoder) : nullptr;
}

CapturedFrame synthetic_frame() { return *capture::synthetic_single_screen()->capture().value(); }

TEST(H264Encoder, DecodesToPicturesOfTheRightSizeMatchingTheSource) {
  auto source = capture::synthetic_single_screen();
  auto encoder = make_encoder(1280, 720);
  Decoder decoder;
  for (int i = 0; i < 5; ++i) {
    const CapturedFrame frame = *source->capture().value();
    auto encoded = encoder->encode(frame);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().to_string();
    ASSERT_TRUE(encoded->has_value());
    EXPECT_EQ((*encoded)->keyframe, i == 0);
    const auto picture = decoder.decode((*encoded)->data);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width, 1280u);
    EXPECT_EQ(picture->height, 720u);
    const I420Buffer expected = bgra_to_i420({frame.bytes(), frame.width, frame.height, frame.stride});
    EXPECT_GT(luma_psnr(picture->luma, expected.y_plane), 35.0) << "frame " << i;
  }
}

TEST(H264Encoder, FramesOfAnotherSizeAreScaledFirst) {
  const CapturedFrame frame = synthetic_frame();
  auto encoder = make_encoder(640, 360);
  auto encoded = encoder->encode(frame);
  ASSERT_TRUE(encoded.has_value() && encoded->has_value());
  Decoder decoder;
  const auto picture = decoder.decode((*encoded)->data);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->width, 640u);
  EXPECT_EQ(picture->height, 360u);
  const auto scaled = scale_bgra({frame.bytes(), frame.width, frame.height, frame.stride}, 640, 360);
  EXPECT_GT(luma_psnr(picture->luma, bgra_to_i420({scaled, 640, 360, 0}).y_plane), 35.0);
}

TEST(H264Encoder, UnchangedFramesAreSkippedUnlessAKeyframeIsPending) {
  const CapturedFrame frame = synthetic_frame();
  auto encoder = make_encoder(1280, 720);

  auto first = encoder->encode(unchanged(frame));  // pending from creation
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_TRUE(has_idr(**first));
  EXPECT_TRUE((*first)->keyframe);

  auto second = encoder->encode(unchanged(frame));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());

  auto changed = encoder->encode(frame);
  ASSERT_TRUE(changed.has_value() && changed->has_value());
  EXPECT_FALSE((*changed)->keyframe);

  encoder->request_keyframe();
  auto forced = encoder->encode(unchanged(frame));
  ASSERT_TRUE(forced.has_value() && forced->has_value());
  EXPECT_TRUE(has_idr(**forced));
}

TEST(H264Encoder, RebuildsOnlyForABitrateChangeOfFifteenPercentOrMore) {
  log::set_filter(*log::Filter::parse("quelto_agent=debug"));
  const CapturedFrame frame = synthetic_frame();
  struct Case {
    std::uint32_t to;
    bool rebuilt;
  };
  for (const Case c : {Case{3500, false}, Case{4500, false}, Case{3401, false}, Case{4599, false}, Case{3400, true},
                       Case{4600, true}}) {
    auto encoder = make_encoder(1280, 720);
    ASSERT_TRUE(encoder->encode(frame).has_value());
    log::CaptureSink sink;
    ASSERT_TRUE(encoder->set_bitrate(c.to).has_value());
    EXPECT_EQ(encoder->kbps(), c.rebuilt ? c.to : 4000u) << c.to;
    EXPECT_EQ(sink.contains("bitrate cambiado; el encoder se recreó"), c.rebuilt) << c.to;
    // A rebuilt encoder starts over with a keyframe, changed picture or not.
    auto next = encoder->encode(unchanged(frame));
    ASSERT_TRUE(next.has_value());
    ASSERT_EQ(next->has_value(), c.rebuilt) << c.to;
    if (c.rebuilt) {
      EXPECT_TRUE(has_idr(**next));
    }
  }
  log::set_filter(log::Filter::default_filter());
}

TEST(H264Encoder, BitratesBeyondTheEncoderAreHeldToItsLimit) {
  const CapturedFrame frame = synthetic_frame();
  auto huge = make_encoder(1280, 720, 3'000'000);
  EXPECT_EQ(huge->kbps(), kMaxEncoderKbps);
  auto encoded = huge->encode(frame);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().to_string();
  EXPECT_TRUE(encoded->has_value());

  auto encoder = make_encoder(1280, 720);
  ASSERT_TRUE(encoder->encode(frame).has_value());
  ASSERT_TRUE(encoder->set_bitrate(4'294'967'295U).has_value());  // the change in percent no longer wraps
  EXPECT_EQ(encoder->kbps(), kMaxEncoderKbps);
  auto after = encoder->encode(unchanged(frame));
  ASSERT_TRUE(after.has_value()) << after.error().to_string();
  EXPECT_TRUE(after->has_value());

  ASSERT_TRUE(encoder->set_bitrate(2'147'484U).has_value());  // held to the same limit: no change
  EXPECT_FALSE(encoder->encode(unchanged(frame)).value().has_value());
  ASSERT_TRUE(encoder->set_bitrate(0).has_value());
  EXPECT_EQ(encoder->kbps(), 1u);
  EXPECT_TRUE(encoder->encode(frame).has_value());
}

TEST(H264Encoder, PicturesBeyondTheLimitFailEveryFrame) {
  auto encoder = make_encoder(16, 3842);
  CapturedFrame frame;
  frame.width = 16;
  frame.height = 3842;
  frame.stride = 64;
  frame.data = std::make_shared<const std::vector<std::uint8_t>>(std::size_t{64} * 3842, 0x80);
  frame.dirty.push_back({0, 0, 16, 3842});
  for (int i = 0; i < 2; ++i) {
    auto result = encoder->encode(frame);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(),
              "codificando el cuadro: Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
  }
}

TEST(H264Encoder, AnnouncesItselfAsSoftwareH264) {
  log::CaptureSink sink;
  auto encoder = make_encoder(320, 240, 500);
  EXPECT_EQ(encoder->codec(), "h264");
  EXPECT_FALSE(encoder->is_hardware());
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  const log::Record& r = records[0];
  EXPECT_EQ(r.message, "encoder H.264 por software");
  ASSERT_EQ(r.fields.size(), 4u);
  EXPECT_EQ(r.fields[0].name, "width");
  EXPECT_EQ(r.fields[2].name, "bitrate_kbps");
  EXPECT_EQ(r.fields[2].value, "500");
}

TEST(KeyframeScan, FindsIdrSlicesAndSequenceParameterSets) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    Bytes stream;
    bool keyframe;
  };
  const Case cases[] = {
      {{0, 0, 0, 1, 0x67, 0x42}, true},                          // SPS after a 4-byte start code
      {{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41, 0x9A}, false},  // access unit delimiter, P slice
      {{0, 0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x65, 0x88}, true},      // IDR slice after a 3-byte start code
      {{0, 0, 1, 0x65}, true},
      {{0, 0, 0, 1}, false},  // start code with nothing after it
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_keyframe(c.stream), c.keyframe) << testing::PrintToString(c.stream);
}

}  // namespace
}  // namespace quelto::agent::encode
