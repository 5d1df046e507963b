#include "agent/rtc/passthrough.hpp"

#include <api/video/encoded_image.h>
#include <api/video/i420_buffer.h>
#include <api/video/video_frame.h>
#include <api/video/video_frame_buffer.h>
#include <api/video_codecs/sdp_video_format.h>
#include <api/video_codecs/video_encoder.h>
#include <modules/video_coding/include/video_codec_interface.h>
#include <modules/video_coding/include/video_error_codes.h>
#include <rtc_base/time_utils.h>

#include <algorithm>

#include "agent/rtc/h264.hpp"
#include "common/clock.hpp"

namespace quelto::agent::rtc::detail {

namespace {

// One access unit travelling as a frame from the source to the pass-through encoder.
class AccessUnitBuffer : public ::webrtc::VideoFrameBuffer {
 public:
  AccessUnitBuffer(::rtc::scoped_refptr<::webrtc::EncodedImageBuffer> data, int width, int height,
                   std::uint64_t sequence, bool idr, std::shared_ptr<const TrackFeedback> feedback)
      : data_(std::move(data)),
        width_(width),
        height_(height),
        sequence_(sequence),
        idr_(idr),
        feedback_(std::move(feedback)) {}

  Type type() const override { return Type::kNative; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  // Only asked for when a frame would have to be decoded, which the pass-through never
  // needs: a black picture keeps such a path harmless.
  ::rtc::scoped_refptr<::webrtc::I420BufferInterface> ToI420() override {
    auto black = ::webrtc::I420Buffer::Create(width_, height_);
    ::webrtc::I420Buffer::SetBlack(black.get());
    return black;
  }

  const ::rtc::scoped_refptr<::webrtc::EncodedImageBuffer>& data() const { return data_; }
  std::uint64_t sequence() const { return sequence_; }
  bool idr() const { return idr_; }
  const TrackFeedback& feedback() const { return *feedback_; }

 private:
  ::rtc::scoped_refptr<::webrtc::EncodedImageBuffer> data_;
  int width_;
  int height_;
  std::uint64_t sequence_;
  bool idr_;
  std::shared_ptr<const TrackFeedback> feedback_;
};

bool asks_for_keyframe(const std::vector<::webrtc::VideoFrameType>* types) {
  return types != nullptr && std::ranges::find(*types, ::webrtc::VideoFrameType::kVideoFrameKey) != types->end();
}

// One per RTP sender: hands each access unit to the packetizer unchanged.
class PassthroughEncoder final : public ::webrtc::VideoEncoder {
 public:
  int InitEncode(const ::webrtc::VideoCodec*, const Settings&) override { return WEBRTC_VIDEO_CODEC_OK; }

  int32_t RegisterEncodeCompleteCallback(::webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Release() override {
    callback_ = nullptr;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int32_t Encode(const ::webrtc::VideoFrame& frame, const std::vector<::webrtc::VideoFrameType>* types) override {
    auto buffer = frame.video_frame_buffer();
    // Native frames in this process come only from AccessUnitSource.
    if (!buffer || buffer->type() != ::webrtc::VideoFrameBuffer::Type::kNative) return WEBRTC_VIDEO_CODEC_ERROR;
    const auto& unit = static_cast<const AccessUnitBuffer&>(*buffer);
    const auto decision =
        gate_.on_frame(unit.sequence(), unit.idr(), asks_for_keyframe(types), system_monotonic_clock().now());
    if (decision.request) unit.feedback().request_keyframe(*decision.request);
    if (!decision.send) return WEBRTC_VIDEO_CODEC_OK;
    if (callback_ == nullptr) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    const auto result = callback_->OnEncodedImage(encoded_image(frame, unit), &codec_info(unit));
    return result.error == ::webrtc::EncodedImageCallback::Result::OK ? WEBRTC_VIDEO_CODEC_OK
                                                                        : WEBRTC_VIDEO_CODEC_ERROR;
  }

  // The stream's rate is the agent's encoder's business; nothing to adapt here.
  void SetRates(const RateControlParameters&) override {}

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.supports_native_handle = true;
    info.implementation_name = "quelto-passthrough";
    info.has_trusted_rate_controller = true;
    info.is_hardware_accelerated = false;
    info.scaling_settings = ScalingSettings(ScalingSettings::kOff);
    return info;
  }

 private:
  static ::webrtc::EncodedImage encoded_image(const ::webrtc::VideoFrame& frame, const AccessUnitBuffer& unit) {
    ::webrtc::EncodedImage image;
    image.SetEncodedData(unit.data());
    image._encodedWidth = static_cast<uint32_t>(unit.width());
    image._encodedHeight = static_cast<uint32_t>(unit.height());
    image.SetTimestamp(frame.timestamp());
    image.ntp_time_ms_ = frame.ntp_time_ms();
    image.capture_time_ms_ = frame.render_time_ms();
    image.rotation_ = ::webrtc::kVideoRotation_0;
    image.content_type_ = ::webrtc::VideoContentType::SCREENSHARE;
    image._frameType = unit.idr() ? ::webrtc::VideoFrameType::kVideoFrameKey : ::webrtc::VideoFrameType::kVideoFrameDelta;
    return image;
  }

  ::webrtc::CodecSpecificInfo& codec_info(const AccessUnitBuffer& unit) {
    info_ = ::webrtc::CodecSpecificInfo();
    info_.codecType = ::webrtc::kVideoCodecH264;
    info_.codecSpecific.H264.packetization_mode = ::webrtc::H264PacketizationMode::NonInterleaved;
    info_.codecSpecific.H264.temporal_idx = ::webrtc::kNoTemporalIdx;
    info_.codecSpecific.H264.base_layer_sync = false;
    info_.codecSpecific.H264.idr_frame = unit.idr();
    return info_;
  }

  ::webrtc::EncodedImageCallback* callback_ = nullptr;
  ::webrtc::CodecSpecificInfo info_;
  h264::FrameGate gate_;
};

::webrtc::SdpVideoFormat h264_format() {
  return ::webrtc::SdpVideoFormat("H264", {{"level-asymmetry-allowed", "1"},
                                           {"packetization-mode", "1"},
                                           {"profile-level-id", "42e01f"}});
}

class PassthroughEncoderFactory final : public ::webrtc::VideoEncoderFactory {
 public:
  std::vector<::webrtc::SdpVideoFormat> GetSupportedFormats() const override { return {h264_format()}; }
  std::unique_ptr<::webrtc::VideoEncoder> CreateVideoEncoder(const ::webrtc::SdpVideoFormat&) override {
    return std::make_unique<PassthroughEncoder>();
  }
};

class NoDecoderFactory final : public ::webrtc::VideoDecoderFactory {
 public:
  std::vector<::webrtc::SdpVideoFormat> GetSupportedFormats() const override { return {}; }
  std::unique_ptr<::webrtc::VideoDecoder> CreateVideoDecoder(const ::webrtc::SdpVideoFormat&) override {
    return nullptr;
  }
};

}  // namespace

AccessUnitSource::AccessUnitSource(std::shared_ptr<const TrackFeedback> feedback) : feedback_(std::move(feedback)) {}

bool AccessUnitSource::push(std::span<const std::uint8_t> access_unit, std::uint32_t width, std::uint32_t height) {
  if (!live_ || access_unit.empty() || width == 0 || height == 0) return false;
  auto data = ::webrtc::EncodedImageBuffer::Create(access_unit.data(), access_unit.size());
  const bool idr = h264::is_idr(access_unit);
  std::lock_guard lock(push_mutex_);
  auto buffer = ::rtc::make_ref_counted<AccessUnitBuffer>(std::move(data), static_cast<int>(width),
                                                          static_cast<int>(height), next_sequence_++, idr, feedback_);
  OnFrame(::webrtc::VideoFrame::Builder()
              .set_video_frame_buffer(buffer)
              .set_timestamp_us(::rtc::TimeMicros())
              .set_rotation(::webrtc::kVideoRotation_0)
              .build());
  return true;
}

std::unique_ptr<::webrtc::VideoEncoderFactory> make_passthrough_encoder_factory() {
  return std::make_unique<PassthroughEncoderFactory>();
}

std::unique_ptr<::webrtc::VideoDecoderFactory> make_no_decoder_factory() { return std::make_unique<NoDecoderFactory>(); }

}  // namespace quelto::agent::rtc::detail
