#pragma once
// The per-display video encoder: captured BGRA frames in, H.264 access units (Annex B)
// out, over OpenH264's software encoder. Unchanged frames cost nothing, keyframes come
// on request, and a bitrate change of 15 % or more rebuilds the encoder.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "agent/capture/source.hpp"
#include "agent/encode/yuv.hpp"
#include "common/error.hpp"

namespace quelto::agent::encode {

struct EncodedFrame {
  std::vector<std::uint8_t> data;  // every NAL unit of the picture, each with its start code
  bool keyframe = false;           // holds an IDR slice or a sequence parameter set
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // Nothing when the frame was skipped (no change and no keyframe pending, or the
  // encoder dropped it to hold its rate).
  virtual Result<std::optional<EncodedFrame>> encode(const capture::CapturedFrame& frame) = 0;
  // The next frame is encoded as an IDR picture, changed or not.
  virtual void request_keyframe() = 0;
  virtual Status set_bitrate(std::uint32_t kbps) = 0;
  virtual std::string_view codec() const = 0;
  virtual bool is_hardware() const { return false; }
};

// The highest target OpenH264 2.3 accepts (its top level's limit, whatever the picture
// size); requests above it are held to it rather than refused.
inline constexpr std::uint32_t kMaxEncoderKbps = 288'000;

class H264Encoder final : public VideoEncoder {
 public:
  // Pictures of width x height (frames of another size are scaled to it), at `kbps`
  // held to 1..kMaxEncoderKbps, and at most `fps` frames per second.
  static Result<std::unique_ptr<H264Encoder>> create(std::uint32_t width, std::uint32_t height, std::uint32_t kbps,
                                                     std::uint32_t fps);
  ~H264Encoder() override;
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  Result<std::optional<EncodedFrame>> encode(const capture::CapturedFrame& frame) override;
  void request_keyframe() override { keyframe_pending_ = true; }
  Status set_bitrate(std::uint32_t kbps) override;
  std::string_view codec() const override { return "h264"; }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t kbps() const { return kbps_; }

  class Instance;  // one OpenH264 encoder instance

 private:
  H264Encoder(std::unique_ptr<Instance> instance, std::uint32_t width, std::uint32_t height, std::uint32_t kbps,
              std::uint32_t fps);
  const I420Buffer& to_i420(const capture::CapturedFrame& frame);

  std::unique_ptr<Instance> instance_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t kbps_;
  std::uint32_t fps_;
  bool keyframe_pending_ = true;
  I420Buffer picture_;  // kept between frames so each encode reuses its planes
};

// Whether an Annex B stream holds a NAL unit of type 5 (IDR slice) or 7 (sequence
// parameter set).
bool contains_keyframe(std::span<const std::uint8_t> annex_b);

}  // namespace quelto::agent::encode
