#include "agent/session/routing.hpp"

#include "agent/input/batch.hpp"
#include "agent/session/bulk.hpp"
#include "agent/session/end.hpp"
#include "agent/session/notices.hpp"
#include "agent/session/staging.hpp"
#include "common/log.hpp"
#include "crypto/frame.hpp"
#include "crypto/transcript.hpp"
#include "signaling/messages.hpp"

namespace quelto::agent::session {

namespace {

Result<crypto::DeviceId> protocol_device_id(std::string_view text, std::string context) {
  auto id = crypto::parse_device_id(text);
  if (!id) return fail(id.error().to_error().context(std::move(context)));
  return *id;
}

Result<std::string> dtls_of(const std::string& sdp, std::string context) {
  auto fingerprint = crypto::dtls_fingerprint_from_sdp(sdp);
  if (!fingerprint) return fail(std::move(fingerprint.error()).context(std::move(context)));
  return fingerprint;
}

asio::awaitable<Result<crypto::TranscriptContext>> binding_context(Session& session) {
  auto local = co_await session.peer->local_description();
  if (!local) co_return fail("todavía no hay descripción local");
  auto remote = co_await session.peer->remote_description();
  if (!remote) co_return fail("todavía no hay descripción remota");
  auto viewer = protocol_device_id(session.viewer_device_id, "el device ID del visor no tiene el formato del protocolo");
  if (!viewer) co_return fail(std::move(viewer.error()));
  auto host = protocol_device_id(session.host_device_id, "el device ID propio no tiene el formato del protocolo");
  if (!host) co_return fail(std::move(host.error()));
  auto viewer_dtls = dtls_of(*remote, "no se pudo leer el fingerprint DTLS del SDP del visor");
  if (!viewer_dtls) co_return fail(std::move(viewer_dtls.error()));
  auto host_dtls = dtls_of(*local, "no se pudo leer el fingerprint DTLS del SDP propio");
  if (!host_dtls) co_return fail(std::move(host_dtls.error()));
  co_return crypto::TranscriptContext{1,       session.session_id,      *viewer, *host, std::move(*viewer_dtls),
                                      std::move(*host_dtls), session.capabilities};
}

asio::awaitable<Status> on_channels_open(Session& session, SessionContext& context) {
  log::info(kRunnerTarget, "canales abiertos", {log::field("session", session.session_id)});
  session.state.apply(SessionInput{SessionInput::ChannelsOpen{}}, *context.runtime.monotonic);
  if (auto built = co_await build_session_binding(session); !built) co_return built;
  // The viewer may have sent its hs_init before this stage existed: it is served now.
  if (auto early = std::exchange(session.early_control, std::nullopt)) {
    co_return co_await handle_control_frame(session, std::move(*early), context);
  }
  co_return Status{};
}

asio::awaitable<Status> on_message(Session& session, rtc::ChannelMessage message, SessionContext& context) {
  if (message.kind == rtc::ChannelKind::control) {
    co_return co_await handle_control_frame(session, std::move(message.bytes), context);
  }
  if (!session.state.is_authenticated()) {
    session.warnings.warn(kRunnerTarget, "mensaje descartado: la sesión todavía no está autenticada",
                          {log::field("canal", rtc::channel_label(message.kind))});
    co_return Status{};
  }
  if (message.kind == rtc::ChannelKind::bulk) {
    SessionPort port(session, context);
    co_return co_await handle_bulk_frame(port, message.bytes);
  }
  apply_input_frame(session, message.bytes);
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> build_session_binding(Session& session) {
  auto binding = co_await binding_context(session);
  if (!binding) co_return fail(std::move(binding.error()).context("armando el binding de la sesión"));
  session.handshake.emplace(crypto::HandshakeState::awaiting_init(*session.identity, std::move(*binding)));
  log::debug(kRunnerTarget, "esperando el hs_init", {log::field("session", session.session_id)});
  co_return Status{};
}

void apply_input_frame(Session& session, std::span<const std::uint8_t> frame) {
  const auto* permissions = session.state.permissions();
  if (permissions == nullptr || !permissions->control) {
    log::debug(kRunnerTarget, "input descartado: la sesión no tiene permiso de control");
    return;
  }
  if (!session.ciphers.input_receive) return;
  auto opened = crypto::open_frame(*session.ciphers.input_receive, frame);
  if (!opened) {
    session.warnings.warn(kRunnerTarget, "frame de input inválido");
    return;
  }
  if (!session.injector) return;
  input::apply_input_batch(opened->payload, session.displays, *session.injector);
}

asio::awaitable<Status> handle_rtc_event(Session& session, RtcEvent event, SessionContext& context) {
  if (auto* candidate = std::get_if<rtc::LocalCandidate>(&event)) {
    auto envelope = signaling::ice_candidate_envelope(signaling::IceCandidate{
        std::move(candidate->session_id), std::move(candidate->candidate), std::move(candidate->sdp_mid),
        candidate->sdp_mline_index});
    SessionNotice signal{SessionNotice::Signal{std::move(envelope).with_to(session.viewer_device_id)}};
    co_await deliver_notice(context, &session, std::move(signal));
  } else if (auto* open = std::get_if<rtc::ChannelOpen>(&event)) {
    log::debug(kRunnerTarget, "canal abierto", {log::field("canal", rtc::channel_label(open->kind))});
  } else if (std::holds_alternative<rtc::ChannelsOpen>(event)) {
    co_return co_await on_channels_open(session, context);
  } else if (auto* message = std::get_if<rtc::ChannelMessage>(&event)) {
    co_return co_await on_message(session, std::move(*message), context);
  } else if (auto* ice = std::get_if<rtc::IceState>(&event)) {
    log::debug(kRunnerTarget, "estado de ICE",
               {log::field("session", session.session_id), log::field("estado", rtc::ice_state_name(ice->state))});
  } else if (auto* down = std::get_if<rtc::TransportDown>(&event)) {
    log::info(kRunnerTarget, "transporte caído",
              {log::field("session", session.session_id), log::field("motivo", down->reason)});
    SessionInput failed{SessionInput::Failed{std::move(down->reason)}};
    co_await end_session(session, std::move(failed), context);
  } else if (auto* keyframe = std::get_if<rtc::KeyframeRequest>(&event)) {
    if (session.video_commands) {
      VideoCommand command{VideoCommand::RequestKeyframe{std::move(keyframe->display_id)}};
      co_await session.video_commands->send(std::move(command));
    }
  }
  co_return Status{};
}

}  // namespace quelto::agent::session
