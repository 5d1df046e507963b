#include "agent/session/video_tracks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "agent/session/end.hpp"
#include "agent/session/notices.hpp"
#include "agent/session/ready.hpp"
#include "common/log.hpp"
#include "crypto/transcript.hpp"
#include "signaling/messages.hpp"

namespace quelto::agent::session {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                              std::tolower(static_cast<unsigned char>(y)); });
}

// The parameters of `a=fmtp:<pt> <parameters>` in the SDP, or nothing.
std::optional<std::string_view> fmtp_of(std::string_view sdp, std::uint8_t payload_type) {
  const std::string prefix = fmt::format("a=fmtp:{} ", payload_type);
  std::size_t at = 0;
  while (at < sdp.size()) {
    std::size_t end = sdp.find('\n', at);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(prefix)) return line.substr(prefix.size());
    at = end + 1;
  }
  return std::nullopt;
}

bool packetization_mode_1(std::string_view parameters) {
  std::size_t at = 0;
  while (at <= parameters.size()) {
    std::size_t end = parameters.find(';', at);
    if (end == std::string_view::npos) end = parameters.size();
    std::string_view item = parameters.substr(at, end - at);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == "packetization-mode=1") return true;
    at = end + 1;
  }
  return false;
}

asio::awaitable<Status> ready_without_video(Session& session) {
  std::vector<capture::MonitorInfo> none;
  std::string no_monitor;
  co_return co_await send_session_ready(std::move(none), std::move(no_monitor), session);
}

}  // namespace

std::uint32_t draw_ssrc(RandomSource& random) {
  std::uint64_t value = 0;
  random.fill({reinterpret_cast<std::uint8_t*>(&value), sizeof value});
  return static_cast<std::uint32_t>(value % 4294967295ULL);
}

std::optional<std::uint8_t> h264_payload_type(std::span<const rtc::NegotiatedCodec> codecs, std::string_view answer_sdp) {
  for (const auto& codec : codecs) {
    if (!iequals(codec.mime_type, "video/H264")) continue;
    const auto parameters = fmtp_of(answer_sdp, codec.payload_type);
    if (parameters && packetization_mode_1(*parameters)) return codec.payload_type;
  }
  return std::nullopt;
}

asio::awaitable<Result<SessionVideoTrack>> create_video_track(rtc::PeerLink& peer, const capture::CaptureDisplay& display,
                                                              RandomSource& random) {
  rtc::VideoTrackSpec spec{display.id, "video-" + display.id, "quelto-" + display.id, "Monitor " + display.id,
                           draw_ssrc(random)};
  const std::uint32_t ssrc = spec.ssrc;
  auto track = co_await peer.add_video_track(std::move(spec));
  if (!track) co_return fail(std::move(track.error()));
  log::info(kRunnerTarget, "track de video adjuntado", {log::field("monitor", display.id), log::field("ssrc", ssrc)});
  co_return SessionVideoTrack{display.id, std::move(*track), ssrc, 30, 96};
}

asio::awaitable<Status> attach_video_tracks(Session& session, SessionContext& context) {
  if (std::ranges::find(session.capabilities, "novideo.v1") != session.capabilities.end()) {
    log::info(kRunnerTarget, "sesión sin video, a pedido del visor", {log::field("session", session.session_id)});
    co_return co_await ready_without_video(session);
  }
  if (auto source = context.runtime.open_capture()) {
    if (auto displays = (*source)->displays()) session.displays = std::move(*displays);
  }
  if (session.displays.empty()) {
    log::warn(kRunnerTarget, "no hay ninguna pantalla para capturar", {log::field("session", session.session_id)});
    co_return co_await ready_without_video(session);
  }
  const auto displays = session.displays;
  for (const auto& display : displays) {
    auto track = co_await create_video_track(*session.peer, display, *context.runtime.random);
    if (!track) {
      log::warn(kRunnerTarget, "no se pudo adjuntar el track",
                {log::field("monitor", display.id), log::field("error", track.error().to_string())});
      continue;
    }
    session.video_tracks.push_back(std::move(*track));
  }
  if (session.video_tracks.empty()) {
    log::warn(kRunnerTarget, "no se pudo adjuntar ningún track", {log::field("session", session.session_id)});
    co_return co_await ready_without_video(session);
  }
  co_return co_await renegotiate(session, context);
}

asio::awaitable<Status> renegotiate(Session& session, SessionContext& context) {
  auto offer = co_await create_local_offer(session);
  if (!offer) co_return fail(std::move(offer.error()));
  if (session.first_local_sdp) {
    if (auto same = crypto::check_dtls_fingerprint_unchanged(*session.first_local_sdp, offer->sdp); !same) {
      const std::string error = same.error().to_string();
      log::error(kRunnerTarget, "renegociación rechazada",
                 {log::field("session", session.session_id), log::field("error", error)});
      SessionInput failed{SessionInput::Failed{"renegociación: " + error}};
      co_await end_session(session, std::move(failed), context);
      co_return Status{};
    }
  }
  session.video_answer_pending = true;
  SessionNotice offer_notice{SessionNotice::Signal{signaling::offer_envelope(std::move(*offer)).with_to(session.viewer_device_id)}};
  co_await deliver_notice(context, &session, std::move(offer_notice));
  co_return Status{};
}

}  // namespace quelto::agent::session
