#pragma once
// The session's transport: one WebRTC peer connection carrying the three data channels the
// agent opens, its offers and the viewer's answers, trickled candidates, binary messages
// and H.264 video tracks. This is the whole surface: the WebRTC library stays behind it
// (only this folder includes its headers), and tests put an in-memory fake in its place.
//
// Every operation may be awaited from any executor; the library's threads never wait for
// ours. Errors of the stack carry the stack's own text after a Spanish phrase ending in ": ".
// Close the link before the runtime that awaits it is destroyed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/rtc/asio.hpp"
#include "agent/rtc/events.hpp"
#include "agent/rtc/video.hpp"
#include "common/error.hpp"

namespace quelto::agent::rtc {

// The largest data-channel message the agent takes, advertised in every offer it makes.
inline constexpr std::size_t kOwnMaxMessageSize = std::size_t{16} << 20;
// The viewer's limit while it has not said otherwise (the SDP default).
inline constexpr std::size_t kDefaultRemoteMaxMessageSize = 65536;

struct IceServer {
  std::vector<std::string> urls;
  std::string username;    // empty when the server has none
  std::string credential;  // empty when the server has none
};

// A candidate of the viewer's, as its signaling message carries it.
struct RemoteCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
};

class PeerLink {
 public:
  virtual ~PeerLink() = default;

  // The largest message `send` takes, in bytes: the smaller of the agent's own limit and
  // the viewer's (from its answer; the SDP default until an answer has been applied).
  // Callers check a frame's sealed size against it before sealing, so that a message the
  // link refuses never costs a cipher step.
  virtual std::size_t max_message_size() const = 0;

  // A new SDP offer, with the agent's message-size limit and the video tracks' wanted
  // SSRCs written into it. Error: "creando la oferta: " + the stack's text.
  virtual asio::awaitable<Result<std::string>> create_offer() = 0;

  // Installs an offer (the text create_offer gave) as the local description. Error:
  // "fijando la descripción local: " + the stack's text.
  virtual asio::awaitable<Status> set_local_description(std::string sdp) = 0;

  // Applies the viewer's answer as the remote description, then the candidates that came
  // before it, and raises the video senders' bitrate bounds so that the stack's rate
  // control does not drop frames. Errors: "la respuesta no es un SDP válido: " or
  // "aplicando la respuesta: " + the stack's text.
  virtual asio::awaitable<Status> set_remote_description(std::string sdp) = 0;

  // The current descriptions as SDP text; nullopt while there is none.
  virtual asio::awaitable<std::optional<std::string>> local_description() = 0;
  virtual asio::awaitable<std::optional<std::string>> remote_description() = 0;

  // Adds one of the viewer's candidates; one that comes before the answer is kept until the
  // answer has been applied (and reported as added). Error: "agregando el candidato ICE: "
  // + the stack's text.
  virtual asio::awaitable<Status> add_remote_candidate(RemoteCandidate candidate) = 0;

  // Sends one binary message, a copy of the bytes, waiting while the channel's send buffer
  // is full. Error: "mandando por <label>: " + the cause. A message above
  // max_message_size() is refused before the stack sees it, and the link stays up. A
  // message the stack refuses is lost for good, and with it the channel's sequence of
  // sealed frames: the link then also reports TransportDown with the same text.
  virtual asio::awaitable<Status> send(ChannelKind channel, std::span<const std::uint8_t> message) = 0;

  // Creates a send-only H.264 track and adds it to the peer connection; the next offer
  // carries it. Errors: "creando el track de video: " or "agregando el track a la
  // conexión: " + the stack's text.
  virtual asio::awaitable<Result<std::shared_ptr<VideoTrack>>> add_video_track(VideoTrackSpec spec) = 0;

  // Starts closing the peer connection and returns at once: no event is delivered after it
  // starts, calls made after it find the link closed, and the stack finishes the close on
  // its own threads, so that no caller waits behind transport work still queued there (nor
  // for room in the event queue). Idempotent.
  virtual asio::awaitable<void> close() = 0;
};

struct PeerConfig {
  std::string session_id;
  std::vector<IceServer> ice_servers;
  std::shared_ptr<RtcEventQueue> events;  // the session's queue; its executor runs the feed
};

class PeerFactory {
 public:
  virtual ~PeerFactory() = default;

  // A peer connection with the control, input and bulk channels (created in that order;
  // ordered, fully reliable, announced in-band), whose events go to `config.events`.
  // Errors: "creando la conexión WebRTC: ", "creando el canal de control: ", "creando el
  // canal de input: " or "creando el canal de bulk: " + the stack's text.
  virtual asio::awaitable<Result<std::shared_ptr<PeerLink>>> create_peer(PeerConfig config) = 0;
};

struct WebRtcOptions {
  // Gather candidates on the loopback interface only (tests): every other adapter type
  // is ignored. Off, loopback is ignored as the library does by default.
  bool loopback_only = false;
};

// The factory over the native WebRTC library. Its threads live as long as it or any peer
// it made; make one per process.
std::shared_ptr<PeerFactory> make_webrtc_factory(WebRtcOptions options = {});

}  // namespace quelto::agent::rtc
