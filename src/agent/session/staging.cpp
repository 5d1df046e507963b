#include "agent/session/staging.hpp"

#include <algorithm>

#include "agent/audit.hpp"
#include "agent/session/end.hpp"
#include "agent/session/message.hpp"
#include "agent/session/notices.hpp"
#include "agent/session/video_tracks.hpp"
#include "common/log.hpp"
#include "crypto/frame.hpp"
#include "crypto/handshake.hpp"
#include "signaling/util.hpp"

namespace quelto::agent::session {

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

crypto::MessageStamp stamp_now(const SessionContext& context) {
  return crypto::MessageStamp{signaling::message_id(), signaling::unix_time_ms(*context.runtime.wall)};
}

bool awaits_key_exchange(const Session& session) {
  const auto& state = session.state.value();
  return !session.ciphers.control_receive && !session.crypto &&
         (std::holds_alternative<SessionState::Started>(state) ||
          std::holds_alternative<SessionState::ChannelsOpen>(state));
}

// The live one-time code the challenge would name allows control.
bool code_allows_control(const crypto::Credentials& credentials, std::int64_t now_ms) {
  const auto code = std::ranges::find_if(credentials.one_time_codes, [&](const auto& c) { return c.live_at(now_ms); });
  return code != credentials.one_time_codes.end() && code->control_allowed;
}

// Without a challenge the viewer would wait for nothing: it is told, where the secured
// control channel still allows it, and the session ends at once.
asio::awaitable<void> end_without_challenge(Session& session, Error error, SessionContext& context) {
  const std::string text = error.to_string();
  log::warn(kRunnerTarget, "no se pudo armar el desafío de credencial",
            {log::field("session", session.session_id), log::field("error", text)});
  if (session.crypto) {
    if (auto cipher = crypto::take_channel(*session.crypto, crypto::ChannelKind::control)) {
      session.ciphers.control_send.emplace(std::move(cipher->send));
      const json::Value payload{{"code", "FORBIDDEN"}, {"fatal", true}, {"message", text}};
      const json::Value message = build_envelope("session.error", payload, *context.runtime.wall);
      (void)co_await send_control(session, message);
    }
  }
  SessionInput failed{SessionInput::Failed{"desafío de credencial: " + text}};
  co_await end_session(session, std::move(failed), context);
}

asio::awaitable<Status> send_challenge(Session& session, crypto::SessionCrypto keys, SessionContext& context) {
  const std::int64_t now_ms = signaling::unix_time_ms(*context.runtime.wall);
  session.crypto.emplace(std::move(keys));
  const auto* verifier =
      crypto::verifier_for_kind(context.credentials, crypto::credential_kind_for(session.mode), now_ms);
  if (verifier == nullptr) {
    Error unavailable("el modo de acceso pedido no está disponible");
    co_await end_without_challenge(session, std::move(unavailable), context);
    co_return Status{};
  }
  const bool one_time = session.mode == crypto::AccessMode::one_time;
  // A one-time code is for one session: no trust token stands in for it.
  std::optional<crypto::Verifier> token;
  if (!one_time) token = crypto::trust_token_verifier(session.trust, session.viewer_key, now_ms);
  log::debug(kRunnerTarget, "armando el desafío de credencial",
             {log::field("visor", session.viewer_key), log::field("tiene_token", token.has_value())});
  const crypto::PermissionsWire permissions =
      crypto::permissions_for(session.mode, one_time && code_allows_control(context.credentials, now_ms));
  auto issued = crypto::send_auth_challenge(*session.crypto, *verifier, session.mode, permissions,
                                            token ? &*token : nullptr, stamp_now(context), *context.runtime.random);
  if (!issued) {
    Error error = std::move(issued.error()).context("armando el desafío de credencial");
    co_await end_without_challenge(session, std::move(error), context);
    co_return Status{};
  }
  if (auto sent = co_await send_on_channel(*session.peer, rtc::ChannelKind::control, issued->frame); !sent) {
    co_await end_without_challenge(session, std::move(sent.error()), context);
    co_return Status{};
  }
  session.challenge.emplace(std::move(*issued));
  co_return Status{};
}

asio::awaitable<Status> key_exchange(Session& session, const std::vector<std::uint8_t>& bytes, SessionContext& context) {
  auto step = crypto::handle_handshake_message(*session.handshake, bytes);
  if (!step) {
    const std::string error = step.error().to_string();
    log::warn(kRunnerTarget, "handshake rechazado", {log::field("session", session.session_id), log::field("error", error)});
    SessionInput failed{SessionInput::Failed{"handshake: " + error}};
    co_await end_session(session, std::move(failed), context);
    co_return Status{};
  }
  if (auto* reply = std::get_if<crypto::HandshakeReply>(&*step)) {
    const std::string text = crypto::write_handshake_reply(*reply);
    co_return co_await send_on_channel(*session.peer, rtc::ChannelKind::control, bytes_of(text));
  }
  auto& completion = std::get<crypto::HandshakeCompletion>(*step);
  const std::string done = crypto::write_handshake_done(completion.done);
  if (auto sent = co_await send_on_channel(*session.peer, rtc::ChannelKind::control, bytes_of(done)); !sent) co_return sent;
  const std::string fingerprint =
      crypto::fingerprint_text(crypto::fingerprint_of(completion.outcome.viewer_static_key));
  session.handshake.reset();
  crypto::SessionCrypto keys = crypto::new_session_crypto(completion.outcome);
  session.state.apply(SessionInput{SessionInput::Secured{fingerprint, session.attempts_left}}, *context.runtime.monotonic);
  log::info(kRunnerTarget, "canal cifrado establecido",
            {log::field("session", session.session_id), log::field("fingerprint", fingerprint)});
  co_return co_await send_challenge(session, std::move(keys), context);
}

void install_ciphers(Session& session, crypto::PendingChallenge pending) {
  session.ciphers.control_send.emplace(std::move(pending.cipher.send));
  session.ciphers.control_receive.emplace(std::move(pending.cipher.receive));
  if (!session.crypto) return;
  if (auto input = crypto::take_channel(*session.crypto, crypto::ChannelKind::input)) {
    session.ciphers.input_receive.emplace(std::move(input->receive));
  }
  if (auto bulk = crypto::take_channel(*session.crypto, crypto::ChannelKind::bulk)) {
    session.ciphers.bulk_send.emplace(std::move(bulk->send));
    session.ciphers.bulk_receive.emplace(std::move(bulk->receive));
  }
}

asio::awaitable<Status> rejected(Session& session, crypto::ProofRejected outcome, SessionContext& context) {
  // The failure counts whatever becomes of the answer: a viewer whose auth.failed cannot
  // be delivered has still spent the attempt. And counted at once: a notice still queued
  // when the session goes would be lost with it.
  session.state.apply(SessionInput{SessionInput::CredentialRejected{}}, *context.runtime.monotonic);
  SessionNotice failed{SessionNotice::CredentialFailed{session.viewer_key}};
  co_await deliver_notice(context, &session, std::move(failed));
  log::warn(kRunnerTarget, "credencial incorrecta",
            {log::field("session", session.session_id), log::field("intentos_restantes", outcome.attempts_left)});
  record_session_event(session.data_dir, SessionEvent::CredentialFailed, session.viewer_key, session.viewer_name,
                       *context.runtime.notifier, *context.runtime.wall);
  Status sent = co_await send_on_channel(*session.peer, rtc::ChannelKind::control, outcome.frame);
  if (session.state.is_ended()) {
    // Attempts used up: the peer connection goes now, not when the record is dropped.
    SessionInput exhausted{SessionInput::Failed{"intentos agotados"}};
    co_await end_session(session, std::move(exhausted), context);
  }
  co_return sent;
}

asio::awaitable<Status> accepted(Session& session, crypto::ProofAccepted outcome, SessionContext& context) {
  if (auto sent = co_await send_on_channel(*session.peer, rtc::ChannelKind::control, outcome.frame); !sent) co_return sent;
  // The viewer now holds the new token: only now does it replace the old one.
  if (outcome.trust_token) crypto::commit_trust_token(session.trust, std::move(*outcome.trust_token));
  const bool one_time = session.challenge->access_mode == crypto::AccessMode::one_time;
  if (one_time) crypto::consume_one_time_code(context.credentials, signaling::unix_time_ms(*context.runtime.wall));
  session.state.apply(SessionInput{SessionInput::CredentialAccepted{outcome.permissions}}, *context.runtime.monotonic);
  SessionNotice accepted_notice{SessionNotice::CredentialAccepted{session.viewer_key}};
  co_await deliver_notice(context, &session, std::move(accepted_notice));
  log::info(kRunnerTarget, "credencial verificada: la sesión puede transmitir", {log::field("session", session.session_id)});
  record_session_event(session.data_dir, SessionEvent::SessionStarted, session.viewer_key, session.viewer_name,
                       *context.runtime.notifier, *context.runtime.wall);
  crypto::PendingChallenge pending = std::move(*session.challenge);
  session.challenge.reset();
  install_ciphers(session, std::move(pending));
  session.injector = context.runtime.make_injector();
  co_return co_await attach_video_tracks(session, context);
}

// A viewer's sealed frames open: the control channel is reliable and ordered, and a frame
// that does not open leaves the channel's sequence where it was. Before authentication such
// frames come from a broken or hostile peer, which would otherwise fill the log and keep the
// only session slot until the challenge's time-out; a handful of them end the session. A
// few rather than one, since nothing is lost by waiting for them and the challenge does not
// end on the first bad proof either.
constexpr std::uint32_t kMaxUnopenedControlFrames = 5;

asio::awaitable<void> unopened_before_authentication(Session& session, const Error& error, SessionContext& context) {
  ++session.unopened_control_frames;
  const auto channel = log::field("canal", rtc::channel_label(rtc::ChannelKind::control));
  session.warnings.warn(kRunnerTarget, "error en el transporte", {channel},
                        {channel, log::field("error", error.to_string())});
  if (session.unopened_control_frames < kMaxUnopenedControlFrames) co_return;
  log::warn(kRunnerTarget, "demasiados frames de control que no abren antes de la autenticación",
            {log::field("session", session.session_id), log::field("frames", session.unopened_control_frames)});
  SessionInput failed{SessionInput::Failed{
      fmt::format("{} frames de control que no abren antes de la autenticación", session.unopened_control_frames)}};
  co_await end_session(session, std::move(failed), context);
}

asio::awaitable<Status> proof(Session& session, const std::vector<std::uint8_t>& bytes, SessionContext& context) {
  const std::int64_t now_ms = signaling::unix_time_ms(*context.runtime.wall);
  const auto* verifier = crypto::verifier_for_kind(
      context.credentials, crypto::credential_kind_for(session.challenge->access_mode), now_ms);
  if (verifier == nullptr) {
    SessionInput rejected_input{SessionInput::CredentialRejected{}};
    co_await end_session(session, std::move(rejected_input), context);
    co_return Status{};
  }
  auto outcome = crypto::verify_auth_proof(*session.challenge, bytes, *verifier,
                                           session.state.attempts_left().value_or(0), session.trust,
                                           session.viewer_key, stamp_now(context), *context.runtime.random);
  if (!outcome) {
    co_await unopened_before_authentication(session, outcome.error(), context);
    co_return Status{};
  }
  if (auto* rejection = std::get_if<crypto::ProofRejected>(&*outcome)) {
    co_return co_await rejected(session, std::move(*rejection), context);
  }
  if (auto* acceptance = std::get_if<crypto::ProofAccepted>(&*outcome)) {
    co_return co_await accepted(session, std::move(*acceptance), context);
  }
  co_return Status{};
}

// Before authentication every control message is a key-exchange message or a proof, and
// each of those is a few hundred bytes: a longer one is never read. It ends the session:
// as a key-exchange message it would fail like any unreadable one, which ends the
// session; as a sealed frame left unopened it would put the channel's sequence out of
// step, so that no later proof could open, and the session could only idle out.
asio::awaitable<void> refuse_oversized(Session& session, std::size_t size, SessionContext& context) {
  log::warn(kRunnerTarget, "mensaje de control demasiado grande antes de la autenticación",
            {log::field("session", session.session_id), log::field("bytes", size),
             log::field("maximo", crypto::kMaxUnauthenticatedMessage)});
  SessionInput failed{SessionInput::Failed{fmt::format("mensaje de control de {} bytes antes de la autenticación (máximo {})",
                                                       size, crypto::kMaxUnauthenticatedMessage)}};
  co_await end_session(session, std::move(failed), context);
}

}  // namespace

asio::awaitable<Status> handle_control_frame(Session& session, std::vector<std::uint8_t> bytes, SessionContext& context) {
  if (bytes.size() > crypto::kMaxUnauthenticatedMessage && !session.state.is_authenticated() &&
      !session.state.is_ended()) {
    co_await refuse_oversized(session, bytes.size(), context);
    co_return Status{};
  }
  if (session.handshake) co_return co_await key_exchange(session, bytes, context);
  if (session.challenge) co_return co_await proof(session, bytes, context);
  if (awaits_key_exchange(session)) {
    if (!session.early_control) session.early_control = std::move(bytes);
    co_return Status{};
  }
  SessionPort port(session, context);
  co_return co_await handle_control_message(port, std::move(bytes), context.runtime.control_env());
}

}  // namespace quelto::agent::session
