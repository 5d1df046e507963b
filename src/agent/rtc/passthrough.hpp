#pragma once
// Internal to this folder (the library's own `::rtc` namespace must be spelt with its
// leading colons here). The route by which access units the agent encoded itself reach
// the wire unchanged: a track source that carries each access unit as a native frame, and
// an "encoder" that hands it to the packetizer as it is. The library never asks for pixels.

#include <api/video_codecs/video_decoder_factory.h>
#include <api/video_codecs/video_encoder_factory.h>
#include <media/base/adapted_video_track_source.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "agent/rtc/events.hpp"

namespace quelto::agent::rtc::detail {

// Where one track's encoder asks for an IDR.
struct TrackFeedback {
  std::string display_id;
  std::shared_ptr<PeerEvents> events;

  void request_keyframe(KeyframeReason reason) const { events->keyframe_request(display_id, reason); }
};

class AccessUnitSource : public ::rtc::AdaptedVideoTrackSource {
 public:
  explicit AccessUnitSource(std::shared_ptr<const TrackFeedback> feedback);

  // Any thread. False once stopped, or for an empty unit or picture.
  bool push(std::span<const std::uint8_t> access_unit, std::uint32_t width, std::uint32_t height);
  void stop() { live_ = false; }

  SourceState state() const override { return live_ ? kLive : kEnded; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return true; }
  absl::optional<bool> needs_denoising() const override { return false; }

 private:
  const std::shared_ptr<const TrackFeedback> feedback_;
  std::atomic<bool> live_{true};
  std::mutex push_mutex_;  // numbers and hands on units in one order
  std::uint64_t next_sequence_ = 0;
};

// Offers H.264 (constrained baseline 3.1, packetization mode 1) and passes access units
// through.
std::unique_ptr<webrtc::VideoEncoderFactory> make_passthrough_encoder_factory();

// The agent only sends video: it decodes nothing.
std::unique_ptr<webrtc::VideoDecoderFactory> make_no_decoder_factory();

}  // namespace quelto::agent::rtc::detail
