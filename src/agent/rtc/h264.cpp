#include "agent/rtc/h264.hpp"

namespace quelto::agent::rtc::h264 {

namespace {

constexpr std::uint8_t kNalTypeMask = 0x1F;
constexpr std::uint8_t kNalSlice = 1;
constexpr std::uint8_t kNalIdrSlice = 5;

}  // namespace

bool is_idr(std::span<const std::uint8_t> unit) {
  // The first slice decides: parameter sets and SEI may come before it.
  for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) continue;
    const std::uint8_t type = unit[i + 3] & kNalTypeMask;
    if (type >= kNalSlice && type <= kNalIdrSlice) return type == kNalIdrSlice;
    i += 2;
  }
  return false;
}

FrameGate::Decision FrameGate::on_frame(std::uint64_t sequence, bool idr, bool keyframe_wanted, TimePoint now) {
  const bool chain_broken = !last_sequence_ || sequence != *last_sequence_ + 1;
  last_sequence_ = sequence;
  if (idr) {
    waiting_for_idr_ = false;
    requested_at_.reset();
    return {.send = true, .request = std::nullopt};
  }
  if (chain_broken) waiting_for_idr_ = true;
  Decision decision{.send = !waiting_for_idr_, .request = std::nullopt};
  const bool want_idr = waiting_for_idr_ || keyframe_wanted;
  if (want_idr && (!requested_at_ || now - *requested_at_ >= kRequestRepeat)) {
    requested_at_ = now;
    decision.request = waiting_for_idr_ ? KeyframeReason::frames_lost : KeyframeReason::viewer_request;
  }
  return decision;
}

}  // namespace quelto::agent::rtc::h264
