#pragma once
// The record of the one running session: who the viewer is, what was negotiated, the
// WebRTC link, the session state, the key material once the key exchange is done, and
// the per-session state of every service. Only the service loop's task touches it; other
// tasks hold copies of queue senders and the shared video counters, nothing else.
//
// Dropping the record ends everything it owns: the peer connection is closed, keys and
// buttons the viewer held are released and a local input block is lifted, the video loop,
// terminals, tunnels and transfers stop, and key material is wiped.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/capture/source.hpp"
#include "agent/input/injector.hpp"
#include "agent/rtc/rtc.hpp"
#include "agent/session/clipboard.hpp"
#include "agent/session/control.hpp"
#include "agent/session/repeated_warnings.hpp"
#include "agent/session/state.hpp"
#include "agent/session/terminal.hpp"
#include "agent/session/transfer.hpp"
#include "agent/session/tunnel.hpp"
#include "agent/session/video_loop.hpp"
#include "crypto/access_mode.hpp"
#include "crypto/challenge.hpp"
#include "crypto/handshake.hpp"
#include "crypto/identity.hpp"
#include "crypto/session_keys.hpp"
#include "crypto/trust.hpp"
#include "signaling/envelope.hpp"
#include "signaling/queue.hpp"

namespace quelto::agent::session {

inline constexpr std::size_t kRtcEventCapacity = 64;
inline constexpr std::size_t kNoticeCapacity = 32;

using rtc::RtcEvent;

// What the session's own parts ask of the service loop.
struct SessionNotice {
  struct Signal {
    signaling::Envelope envelope;  // complete and addressed
  };
  struct CredentialFailed {
    std::string viewer;  // its `viewer_key`
  };
  struct CredentialAccepted {
    std::string viewer;  // its `viewer_key`
  };
  struct SessionEnded {};
  struct VideoEnded {
    std::string text;
  };
  std::variant<Signal, CredentialFailed, CredentialAccepted, SessionEnded, VideoEnded> value;
};

using NoticeSender = signaling::QueueSender<SessionNotice>;
using NoticeReceiver = signaling::QueueReceiver<SessionNotice>;

// One display's video track.
struct SessionVideoTrack {
  std::string display_id;
  std::shared_ptr<rtc::VideoTrack> track;
  std::uint32_t ssrc = 0;
  std::uint32_t frame_rate = 30;
  std::uint8_t payload_type = 96;  // the negotiated one once the answer is in
};

// The five channel ciphers: the input channel is receive-only.
struct ChannelCiphers {
  std::optional<crypto::DirectionState> control_send;
  std::optional<crypto::DirectionState> control_receive;
  std::optional<crypto::DirectionState> input_receive;
  std::optional<crypto::DirectionState> bulk_send;
  std::optional<crypto::DirectionState> bulk_receive;
};

struct Session {
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Identity and negotiation.
  std::string session_id;
  std::string viewer_device_id;  // the request's `from`, empty without one: where signals go
  std::string viewer_key;        // `crypto::viewer_key` of it: the lockout's and trust tokens' name
  std::string viewer_name;
  std::string host_device_id;
  std::vector<std::string> capabilities;
  crypto::AccessMode mode = crypto::AccessMode::attended;
  std::uint32_t attempts_left = 0;
  std::optional<crypto::DeviceIdentity> identity;
  std::filesystem::path data_dir;

  // Transport and state.
  // The worker pool the session's tasks run on (the video loop, closing the peer connection
  // when the session is dropped); never the service loop's thread.
  boost::asio::any_io_executor executor;
  std::shared_ptr<rtc::PeerLink> peer;
  bool peer_closed = false;  // the orderly end has closed it
  std::shared_ptr<rtc::RtcEventQueue> rtc_events;  // closed with the session
  SessionState state;
  std::optional<crypto::HandshakeState> handshake;
  // A control message that came before the key-exchange stage was installed (the viewer's
  // hs_init can overtake the last channel's opening); served once the stage exists.
  std::optional<std::vector<std::uint8_t>> early_control;
  std::optional<std::string> first_local_sdp;
  bool video_answer_pending = false;
  std::optional<PendingPing> pending_ping;
  // Set when the session was ended without reaching `Ended` (a rejected proof with
  // attempts left that still closed the session): the loop removes it all the same.
  bool ended = false;
  // The viewer's ICE candidates handed to the transport; past a few dozen they are dropped.
  std::uint32_t remote_candidates = 0;
  // Control frames that did not open while the credential challenge was pending.
  std::uint32_t unopened_control_frames = 0;
  // Warnings the viewer can cause once per frame, summed up instead of written each time.
  RepeatedWarnings warnings;

  // Key material and trust.
  std::optional<crypto::SessionCrypto> crypto;
  std::optional<crypto::PendingChallenge> challenge;
  ChannelCiphers ciphers;
  crypto::TrustTokenStore trust;

  // Services.
  ClipboardState clipboard;
  std::unique_ptr<FileTransfers> transfers;
  std::shared_ptr<TerminalOutputQueue> terminal_output;
  std::unique_ptr<TerminalTable> terminals;
  std::shared_ptr<TunnelChunkQueue> tunnel_data;
  std::unique_ptr<TunnelRegistry> tunnels;
  std::unique_ptr<input::InputInjector> injector;
  std::vector<capture::CaptureDisplay> displays;
  std::vector<SessionVideoTrack> video_tracks;
  std::optional<VideoCommandSender> video_commands;
  std::shared_ptr<VideoStats> video_stats = std::make_shared<VideoStats>();
  std::optional<SessionMetrics> metrics;
  NoticeSender notices;
};

// Whether the loop is to remove the session.
inline bool has_ended(const Session& session) { return session.state.is_ended() || session.ended; }

}  // namespace quelto::agent::session
