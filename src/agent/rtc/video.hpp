#pragma once
// A send-only H.264 video track of the peer connection. The agent encodes itself; the
// track hands each encoded access unit to the wire unchanged.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "agent/rtc/asio.hpp"
#include "common/error.hpp"

namespace quelto::agent::rtc {

// One display's track as the session names it.
struct VideoTrackSpec {
  std::string display_id;  // named by the track's keyframe requests
  std::string track_id;
  std::string stream_id;
  std::string label;
  std::uint32_t ssrc = 0;  // the SSRC wanted on the wire
};

// A codec the viewer accepted for a sender, in the stack's order.
struct NegotiatedCodec {
  std::uint8_t payload_type = 0;
  std::string mime_type;  // "video/H264"
  std::uint32_t clock_rate = 0;
};

class VideoTrack {
 public:
  virtual ~VideoTrack() = default;

  virtual const VideoTrackSpec& spec() const = 0;

  // The SSRC on the wire: the wanted one once an offer that carries the track has been set
  // as local description (the stack's own choice when the wanted one was taken).
  virtual std::uint32_t ssrc() const = 0;

  // Hands one access unit (Annex-B, parameter sets in front of every IDR) of the given
  // picture size to the track. Any thread; never blocks. False once the link is closed.
  // Until an IDR has gone out, and again after frames were lost on the way, P-frames are
  // held back and a KeyframeRequest asks the encoder for an IDR.
  virtual bool push(std::span<const std::uint8_t> access_unit, std::uint32_t width, std::uint32_t height) = 0;

  // The codecs negotiated for the track's sender. Error: "leyendo los parámetros del
  // sender: " + the stack's text.
  virtual asio::awaitable<Result<std::vector<NegotiatedCodec>>> negotiated_codecs() = 0;
};

}  // namespace quelto::agent::rtc
