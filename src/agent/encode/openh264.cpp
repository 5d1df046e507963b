#include "agent/encode/openh264.hpp"

#include <fmt/format.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <limits>
#include <string>

#include "common/log.hpp"

namespace quelto::agent::encode {

namespace {

constexpr std::string_view kTarget = "quelto_agent::encode::openh264";
constexpr std::string_view kCreateFailed = "no se pudo crear el encoder openh264";
constexpr std::string_view kEncodeFailed = "codificando el cuadro";
constexpr std::uint32_t kLongSideLimit = 3840;
constexpr std::uint32_t kShortSideLimit = 2160;
// A rebuild costs a keyframe, so small corrections are not worth one.
constexpr std::uint64_t kRebuildPercent = 15;

std::uint32_t held_to_encoder_range(std::uint32_t kbps) { return std::clamp(kbps, 1U, kMaxEncoderKbps); }

int bits_per_second(std::uint32_t kbps) {
  const std::uint64_t bps = std::uint64_t{kbps} * 1000;
  return static_cast<int>(std::min<std::uint64_t>(bps, std::numeric_limits<int>::max()));
}

void configure(SEncParamExt& p, std::uint32_t width, std::uint32_t height, std::uint32_t kbps, std::uint32_t fps) {
  const int bps = bits_per_second(kbps);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = static_cast<int>(width);
  p.iPicHeight = static_cast<int>(height);
  p.iTargetBitrate = bps;
  p.iRCMode = RC_QUALITY_MODE;
  p.fMaxFrameRate = static_cast<float>(fps);
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = static_cast<int>(width);
  layer.iVideoHeight = static_cast<int>(height);
  layer.fFrameRate = static_cast<float>(fps);
  layer.iSpatialBitrate = bps;
  layer.iMaxSpatialBitrate = bps;
  // One slice per picture: OpenH264 spreads a picture over threads only slice by slice, and
  // at screen sizes the hand-over to its threads and back costs more processor time per
  // frame than the split saves (measured at 1280 x 720: about 1.8 ms per round on one
  // thread against 3 ms on four). With a single slice it starts no threads of its own.
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
  p.iComplexityMode = MEDIUM_COMPLEXITY;
  p.uiIntraPeriod = 0;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = true;
  p.iMaxQp = 51;
  p.iMinQp = 0;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iMultipleThreadIdc = 0;  // OpenH264's own choice
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableSceneChangeDetect = true;
}

bool fits_encoder_limit(std::uint32_t width, std::uint32_t height) {
  return std::max(width, height) <= kLongSideLimit && std::min(width, height) <= kShortSideLimit;
}

Error openh264_error(std::string_view call, int code) {
  return Error(fmt::format("openh264 {} devolvió el código {}", call, code));
}

// The WebRTC archive carries an older OpenH264 under the same symbols; with the wrong link
// order its code runs silently against our 2.3 parameter layout.
Status linked_library_is_2_3() {
  static const Status checked = []() -> Status {
    const OpenH264Version v = WelsGetCodecVersion();
    if (v.uMajor == 2 && v.uMinor == 3) return {};
    const std::string version = fmt::format("{}.{}.{}", v.uMajor, v.uMinor, v.uRevision);
    log::error(kTarget, "la biblioteca openh264 enlazada no es la 2.3", {log::field("version", version)});
    return fail(fmt::format("la biblioteca openh264 enlazada es la {}, no la 2.3", version));
  }();
  return checked;
}

}  // namespace

class H264Encoder::Instance {
 public:
  static Result<std::unique_ptr<Instance>> create(std::uint32_t kbps, std::uint32_t fps) {
    if (auto linked = linked_library_is_2_3(); !linked) return fail(std::move(linked.error()).context(std::string(kCreateFailed)));
    ISVCEncoder* encoder = nullptr;
    const int rc = WelsCreateSVCEncoder(&encoder);
    if (rc != 0 || encoder == nullptr) return fail(openh264_error("WelsCreateSVCEncoder", rc).context(std::string(kCreateFailed)));
    auto instance = std::unique_ptr<Instance>(new Instance(encoder, kbps, fps));
    instance->silence();  // before anything can print: initialisation already reports to stderr
    return instance;
  }

  ~Instance() {
    encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  void force_idr() { encoder_->ForceIntraFrame(true); }

  Status ensure_initialised(std::uint32_t width, std::uint32_t height) {
    if (initialised_ && width == width_ && height == height_) return {};
    if (initialised_) {
      encoder_->Uninitialize();
      initialised_ = false;
    }
    if (!fits_encoder_limit(width, height)) return fail("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
    SEncParamExt params{};
    if (const int rc = encoder_->GetDefaultParams(&params); rc != 0) return fail(openh264_error("GetDefaultParams", rc));
    configure(params, width, height, kbps_, fps_);
    if (const int rc = encoder_->InitializeExt(&params); rc != 0) return fail(openh264_error("InitializeExt", rc));
    int format = videoFormatI420;
    if (const int rc = silence(); rc != 0) return fail(openh264_error("SetOption(ENCODER_OPTION_TRACE_LEVEL)", rc));
    if (const int rc = encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0) {
      return fail(openh264_error("SetOption(ENCODER_OPTION_DATAFORMAT)", rc));
    }
    initialised_ = true;
    width_ = width;
    height_ = height;
    return {};
  }

  Result<std::vector<std::uint8_t>> encode(I420Buffer& picture) {
    SSourcePicture source{};
    source.iColorFormat = videoFormatI420;
    source.iPicWidth = static_cast<int>(picture.width);
    source.iPicHeight = static_cast<int>(picture.height);
    source.iStride[0] = static_cast<int>(picture.width);
    source.iStride[1] = source.iStride[2] = static_cast<int>(picture.chroma_width());
    source.pData[0] = picture.y_plane.data();
    source.pData[1] = picture.u_plane.data();
    source.pData[2] = picture.v_plane.data();
    source.uiTimeStamp = 0;
    SFrameBSInfo info{};
    if (const int rc = encoder_->EncodeFrame(&source, &info); rc != 0) return fail(openh264_error("EncodeFrame", rc));
    return concatenated_nal_units(info);
  }

 private:
  Instance(ISVCEncoder* encoder, std::uint32_t kbps, std::uint32_t fps) : encoder_(encoder), kbps_(kbps), fps_(fps) {}

  int silence() {
    int level = WELS_LOG_QUIET;
    return encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
  }

  static std::vector<std::uint8_t> concatenated_nal_units(const SFrameBSInfo& info) {
    std::vector<std::uint8_t> out;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      std::size_t layer_bytes = 0;
      for (int n = 0; n < layer.iNalCount; ++n) layer_bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
      out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + layer_bytes);
    }
    return out;
  }

  ISVCEncoder* encoder_;
  std::uint32_t kbps_;
  std::uint32_t fps_;
  bool initialised_ = false;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

Result<std::unique_ptr<H264Encoder>> H264Encoder::create(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t kbps, std::uint32_t fps) {
  kbps = held_to_encoder_range(kbps);
  auto instance = Instance::create(kbps, fps);
  if (!instance) return std::unexpected(std::move(instance.error()));
  log::info(kTarget, "encoder H.264 por software",
            {log::field("width", width), log::field("height", height), log::field("bitrate_kbps", kbps),
             log::field("fps", fps)});
  return std::unique_ptr<H264Encoder>(new H264Encoder(std::move(*instance), width, height, kbps, fps));
}

H264Encoder::H264Encoder(std::unique_ptr<Instance> instance, std::uint32_t width, std::uint32_t height,
                         std::uint32_t kbps, std::uint32_t fps)
    : instance_(std::move(instance)), width_(width), height_(height), kbps_(kbps), fps_(fps) {}

H264Encoder::~H264Encoder() = default;

const I420Buffer& H264Encoder::to_i420(const capture::CapturedFrame& frame) {
  const BgraPicture captured{frame.bytes(), frame.width, frame.height, frame.stride};
  if (frame.width == width_ && frame.height == height_) {
    bgra_to_i420(captured, picture_);
  } else {
    const std::vector<std::uint8_t> scaled = scale_bgra(captured, width_, height_);
    bgra_to_i420({scaled, width_, height_, std::size_t{width_} * 4}, picture_);
  }
  return picture_;
}

Result<std::optional<EncodedFrame>> H264Encoder::encode(const capture::CapturedFrame& frame) {
  if (frame.dirty.empty() && !keyframe_pending_) return std::optional<EncodedFrame>{};
  to_i420(frame);
  if (keyframe_pending_) {
    instance_->force_idr();
    keyframe_pending_ = false;
  }
  if (auto ready = instance_->ensure_initialised(picture_.width, picture_.height); !ready) {
    return fail(std::move(ready.error()).context(std::string(kEncodeFailed)));
  }
  auto bytes = instance_->encode(picture_);
  if (!bytes) return fail(std::move(bytes.error()).context(std::string(kEncodeFailed)));
  if (bytes->empty()) return std::optional<EncodedFrame>{};
  const bool keyframe = contains_keyframe(*bytes);
  return std::optional<EncodedFrame>(EncodedFrame{std::move(*bytes), keyframe});
}

Status H264Encoder::set_bitrate(std::uint32_t kbps) {
  kbps = held_to_encoder_range(kbps);
  const std::uint64_t current = kbps_;  // never 0: held to the encoder's range
  const std::uint64_t change = (kbps > current ? kbps - current : current - kbps) * 100 / current;
  if (change < kRebuildPercent) return {};
  kbps_ = kbps;
  auto fresh = Instance::create(kbps, fps_);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  instance_ = std::move(*fresh);
  keyframe_pending_ = true;
  log::debug(kTarget, "bitrate cambiado; el encoder se recreó", {log::field("kbps", kbps)});
  return {};
}

bool contains_keyframe(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i + 3 < s.size()) {
    std::size_t header = 0;
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1) {
      header = i + 4;
    } else if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      header = i + 3;
    } else {
      ++i;
      continue;
    }
    if (header < s.size()) {
      const int type = s[header] & 0x1F;
      if (type == 5 || type == 7) return true;
    }
    i = header;
  }
  return false;
}

}  // namespace quelto::agent::encode
