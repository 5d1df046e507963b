#include "agent/session/signals.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "agent/session/end.hpp"
#include "agent/session/notices.hpp"
#include "agent/session/ready.hpp"
#include "agent/session/video_tracks.hpp"
#include "agent/rtc/sdp.hpp"
#include "common/log.hpp"
#include "crypto/identity.hpp"
#include "crypto/transcript.hpp"
#include "signaling/messages.hpp"

namespace quelto::agent::session {

namespace {

// Each candidate the library takes costs its network thread work that grows with the
// candidates it already holds (thousands of them kept it busy for minutes); a viewer needs a
// few per network path.
constexpr std::uint32_t kMaxRemoteCandidates = 50;

// Hands the encoded access units of one display to its track.
class TrackWriter final : public SampleWriter {
 public:
  TrackWriter(std::shared_ptr<rtc::VideoTrack> track, PictureSize size) : track_(std::move(track)), size_(size) {}
  asio::awaitable<Status> write_sample(VideoSample sample) override {
    if (!track_->push(sample.data, size_.width, size_.height)) co_return fail("el track de video está cerrado");
    co_return Status{};
  }

 private:
  std::shared_ptr<rtc::VideoTrack> track_;
  PictureSize size_;
};

// The `session_id` a payload names, when it names one.
std::optional<std::string> named_session(const json::Value& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto found = payload.find("session_id");
  if (found == payload.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string active_monitor(const std::vector<capture::CaptureDisplay>& displays) {
  const auto primary = std::ranges::find_if(displays, [](const auto& d) { return d.primary; });
  if (primary != displays.end()) return primary->id;
  return displays.empty() ? std::string() : displays.front().id;
}

// The hash function a canonical fingerprint names: its text before the blank, when it has
// a value after one.
std::optional<std::string_view> hash_function(std::string_view canonical) {
  const std::size_t blank = canonical.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  return canonical.substr(0, blank);
}

// The answer as the stack may see it, when it keeps every section on the transport whose
// DTLS certificate the key exchange is bound to; an error otherwise.
//
// The bound fingerprint is the viewer's first `a=fingerprint` line, which is what the viewer
// itself binds; once an answer is in force, the fingerprint of the description in force,
// which an earlier pass of this function left with that line's hash function alone. A viewer
// may name its certificate under several hash functions (RFC 8122), but the stack keeps the
// last line of a section and checks the DTLS peer against it: every line of the bound hash
// function, session level and every section alike, must be the bound one, and the lines of
// other hash functions are taken out, so the stack checks the peer against the bound one and
// reads it back into the key exchange. Every section that carries media must be in the one
// bundle. Anything else would let whoever relays the answer put its own certificate under
// the transport or the video, which DTLS-SRTP alone protects.
Result<std::string> answer_for_the_stack(std::string_view answer, const std::optional<std::string>& in_force) {
  std::string bound;
  if (in_force) {
    auto fingerprint = crypto::dtls_fingerprint_from_sdp(*in_force);
    if (!fingerprint) return fail(std::move(fingerprint.error()).context("leyendo el fingerprint DTLS en vigor"));
    bound = std::move(*fingerprint);
  }
  const auto fingerprints = rtc::sdp::fingerprint_values(answer);
  if (fingerprints.empty()) return fail("la respuesta no tiene a=fingerprint");
  if (bound.empty()) bound = crypto::canonical_dtls_fingerprint(fingerprints.front());
  const auto bound_hash = hash_function(bound);
  const auto other_hash = [&bound_hash](std::string_view value) {
    const std::string fingerprint = crypto::canonical_dtls_fingerprint(value);
    const auto hash = hash_function(fingerprint);
    return bound_hash && hash && *hash != *bound_hash;
  };
  bool names_the_bound = false;
  for (std::string_view value : fingerprints) {
    if (other_hash(value)) continue;
    std::string fingerprint = crypto::canonical_dtls_fingerprint(value);
    if (fingerprint != bound) {
      return fail(fmt::format("la respuesta trae el fingerprint DTLS {} y el handshake está atado a {}", fingerprint, bound));
    }
    names_the_bound = true;
  }
  if (!names_the_bound) {
    return fail(fmt::format("la respuesta no trae el fingerprint DTLS {} al que está atado el handshake", bound));
  }
  if (const auto outside = rtc::sdp::sections_outside_bundle(answer); !outside.empty()) {
    return fail(fmt::format("la respuesta saca del bundle la sección {}", outside.front()));
  }
  return rtc::sdp::without_fingerprints(answer, other_hash);
}

// Candidates serve only while the transport is being set up: once the three channels are
// open ICE has a working pair, and nothing waits for another (a lost pair ends the session);
// a renegotiation adds no transport, every section being bundled onto the one.
bool setting_up_transport(const Session& session) {
  return std::holds_alternative<SessionState::Started>(session.state.value());
}

// How many of `offered` further candidates of the viewer the stack may take: all of the
// session's, trickled or inside an answer, count against one cap. Warns once per session
// when some are left out.
std::size_t admitted_candidates(Session& session, std::size_t offered) {
  const std::size_t room = kMaxRemoteCandidates - std::min(session.remote_candidates, kMaxRemoteCandidates);
  const std::size_t admitted = std::min(offered, room);
  if (admitted < offered && session.remote_candidates <= kMaxRemoteCandidates) {
    session.remote_candidates = kMaxRemoteCandidates + 1;  // one warning per session
    log::warn(kRunnerTarget, "demasiados candidatos ICE del visor: se descartan los siguientes",
              {log::field("session", session.session_id), log::field("limite", kMaxRemoteCandidates)});
  } else {
    session.remote_candidates += static_cast<std::uint32_t>(admitted);
  }
  return admitted;
}

asio::awaitable<Status> apply_answer(Session& session, const signaling::Envelope& envelope, SessionContext& context) {
  auto answer = signaling::parse_sdp(envelope.d);
  if (!answer) co_return fail(std::move(answer.error()));
  if (answer->session_id != session.session_id) co_return Status{};
  const auto in_force = co_await session.peer->remote_description();
  auto sdp = answer_for_the_stack(answer->sdp, in_force);
  if (!sdp) {
    const std::string error = sdp.error().to_string();
    log::error(kRunnerTarget, "respuesta rechazada", {log::field("session", session.session_id), log::field("error", error)});
    SessionInput failed{SessionInput::Failed{"respuesta: " + error}};
    co_await end_session(session, std::move(failed), context);
    co_return Status{};
  }
  // The candidates an answer carries cost the stack what trickled ones do, and more at once:
  // it takes them all while the loop waits. A viewer writes each of them in every section of
  // the bundle, and in every answer: one candidate is one however many sections repeat it,
  // and a later answer's serve nothing.
  if (setting_up_transport(session)) {
    const std::size_t candidates = rtc::sdp::distinct_candidate_lines(*sdp);
    if (const std::size_t admitted = admitted_candidates(session, candidates); admitted < candidates) {
      *sdp = rtc::sdp::with_first_distinct_candidate_lines(*sdp, admitted);
    }
  } else {
    *sdp = rtc::sdp::with_first_distinct_candidate_lines(*sdp, 0);
  }
  if (auto applied = co_await session.peer->set_remote_description(std::move(*sdp)); !applied) co_return applied;
  log::debug(kRunnerTarget, "respuesta aplicada", {log::field("session", session.session_id)});
  if (!session.video_answer_pending) co_return Status{};
  session.video_answer_pending = false;
  co_return co_await start_video(session, context);
}

asio::awaitable<Status> add_candidate(Session& session, const signaling::Envelope& envelope) {
  auto candidate = signaling::parse_ice_candidate(envelope.d);
  if (!candidate) co_return fail(std::move(candidate.error()));
  if (candidate->session_id != session.session_id) co_return Status{};
  if (!setting_up_transport(session)) {
    log::debug(kRunnerTarget, "candidato ICE fuera de la preparación: se descarta",
               {log::field("session", session.session_id)});
    co_return Status{};
  }
  if (admitted_candidates(session, 1) == 0) co_return Status{};
  std::optional<std::uint16_t> index;
  if (candidate->sdp_mline_index) index = static_cast<std::uint16_t>(*candidate->sdp_mline_index & 0xFFFF);
  rtc::RemoteCandidate remote{std::move(candidate->candidate), std::move(candidate->sdp_mid), index};
  auto added = co_await session.peer->add_remote_candidate(std::move(remote));
  if (!added) log::debug(kRunnerTarget, "candidato ICE descartado", {log::field("error", added.error().to_string())});
  co_return Status{};
}

}  // namespace

bool from_session_viewer(const Session& session, const signaling::Envelope& envelope) {
  const std::string from = envelope.from.value_or("");
  if (from == session.viewer_device_id) return true;
  // The server may write a device ID in its display form.
  auto sender = crypto::parse_device_id(from);
  auto viewer = crypto::parse_device_id(session.viewer_device_id);
  return sender && viewer && *sender == *viewer;
}

asio::awaitable<Status> handle_session_signal(Session& session, const signaling::Envelope& envelope,
                                              SessionContext& context) {
  const std::string& type = envelope.t;
  const bool belongs = type == "answer" || type == "ice_candidate" || type == "peer_gone" || type == "session_close";
  if (!belongs) {
    log::debug(kRunnerTarget, "mensaje ignorado en la sesión", {log::field("tipo", type)});
    co_return Status{};
  }
  if (!from_session_viewer(session, envelope)) {
    // Anyone registered can send these as fast as the server relays them: one kind per type.
    const auto kind = log::field("tipo", type);
    session.warnings.warn(kRunnerTarget, "mensaje de sesión de otro remitente: se ignora", {kind},
                          {kind, log::field("remitente", envelope.from.value_or(""))});
    co_return Status{};
  }
  if (type == "answer") co_return co_await apply_answer(session, envelope, context);
  if (type == "ice_candidate") co_return co_await add_candidate(session, envelope);
  if (const auto named = named_session(envelope.d); named && *named != session.session_id) co_return Status{};
  if (type == "peer_gone") {
    log::info(kRunnerTarget, "el visor se desconectó", {log::field("session", session.session_id)});
    SessionInput gone{SessionInput::PeerGone{}};
    co_await end_session(session, std::move(gone), context);
  } else {
    log::info(kRunnerTarget, "el visor cerró la sesión", {log::field("session", session.session_id)});
    SessionInput closed{SessionInput::ViewerClosed{}};
    co_await end_session(session, std::move(closed), context);
  }
  co_return Status{};
}

asio::awaitable<Status> start_video(Session& session, SessionContext& context) {
  if (session.video_tracks.empty()) co_return Status{};
  const auto answer = co_await session.peer->remote_description();
  for (auto& track : session.video_tracks) {
    auto codecs = co_await track.track->negotiated_codecs();
    if (!codecs) co_return fail(std::move(codecs.error()));
    if (codecs->empty()) co_return fail("el visor no aceptó ningún códec de video");
    const auto payload_type = h264_payload_type(*codecs, answer.value_or(""));
    if (!payload_type) co_return fail("el visor no aceptó H.264 con packetization-mode=1");
    log::info(kRunnerTarget, "códec de video negociado",
              {log::field("monitor", track.display_id), log::field("payload_type", *payload_type)});
    track.payload_type = *payload_type;
  }
  const std::string active = active_monitor(session.displays);
  auto source = context.runtime.open_capture();
  if (!source) co_return fail(std::move(source.error()));

  auto commands = make_video_command_queue(session.executor);
  session.video_commands = commands.sender;
  std::vector<VideoOutput> outputs;
  std::vector<std::string> tracked;
  for (const auto& track : session.video_tracks) {
    const auto display = std::ranges::find(session.displays, track.display_id, &capture::CaptureDisplay::id);
    const PictureSize size = display == session.displays.end()
                                 ? PictureSize{1920, 1080}
                                 : encoder_picture_size(display->width, display->height);
    outputs.push_back(VideoOutput{track.display_id, std::make_shared<TrackWriter>(track.track, size), track.frame_rate});
    tracked.push_back(track.display_id);
  }
  VideoEndedNotifier notify = [notices = session.notices](std::string text) -> asio::awaitable<void> {
    SessionNotice ended{SessionNotice::VideoEnded{std::move(text)}};
    co_await notices.send(std::move(ended));
  };
  // Posted rather than spawned here: co_spawn would run the task on this thread up to its
  // first wait, through the encoders' set-up and the first frames, holding the loop and
  // session.ready back meanwhile.
  auto task = video_task(session.session_id, std::move(notify), std::move(outputs), std::move(*source),
                         std::move(commands.receiver), session.video_stats, context.runtime.video);
  asio::post(session.executor, [executor = session.executor, task = std::move(task)]() mutable {
    asio::co_spawn(executor, std::move(task), asio::detached);
  });
  auto monitors = context.runtime.list_monitors(tracked);
  co_return co_await send_session_ready(std::move(monitors), active, session);
}

}  // namespace quelto::agent::session
