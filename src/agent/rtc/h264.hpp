#pragma once
// What the pass-through encoder needs to know of H.264: whether an access unit starts a
// stream afresh, and when an access unit may go out at all.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "agent/rtc/events.hpp"

namespace quelto::agent::rtc::h264 {

// Whether an Annex-B access unit is an IDR picture (its first slice has NAL unit type 5).
bool is_idr(std::span<const std::uint8_t> access_unit);

// Decides, access unit by access unit, what the pass-through sends. A P-frame refers to the
// frame before it, so after a gap in the sequence (frames dropped before they reached the
// encoder) or at the start of a stream, P-frames are held back until an IDR comes, and an
// IDR is asked for. The stack's own wish for a key frame (the viewer's PLI or FIR) is passed
// on without holding anything back. One request stays outstanding until an IDR passes; it
// is repeated after a second in case it went unanswered.
class FrameGate {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kRequestRepeat{1000};

  struct Decision {
    bool send = false;
    std::optional<KeyframeReason> request;
  };

  Decision on_frame(std::uint64_t sequence, bool idr, bool keyframe_wanted, TimePoint now);

 private:
  std::optional<std::uint64_t> last_sequence_;
  bool waiting_for_idr_ = true;
  std::optional<TimePoint> requested_at_;
};

}  // namespace quelto::agent::rtc::h264
