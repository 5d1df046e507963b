#include "agent/session/notices.hpp"

#include "agent/session/message.hpp"
#include "common/log.hpp"
#include "signaling/util.hpp"

namespace quelto::agent::session {

namespace {

void save_lockout(const crypto::LockoutRegistry& lockout) {
  if (auto saved = crypto::save_lockout_registry(lockout); !saved) {
    log::warn(kRunnerTarget, "no se pudo persistir el bloqueo", {log::field("error", saved.error().to_string())});
  }
}

}  // namespace

boost::asio::awaitable<void> deliver_notice(SessionContext& context, Session* session, SessionNotice notice) {
  if (auto* signal = std::get_if<SessionNotice::Signal>(&notice.value)) {
    if (auto sent = co_await context.signaling.send(std::move(signal->envelope)); !sent) {
      log::warn(kRunnerTarget, "no se pudo mandar al signaling", {log::field("error", sent.error().to_string())});
    }
  } else if (auto* failed = std::get_if<SessionNotice::CredentialFailed>(&notice.value)) {
    crypto::record_failed_attempt(context.lockout, failed->viewer, signaling::unix_time_ms(*context.runtime.wall));
    save_lockout(context.lockout);
  } else if (auto* accepted = std::get_if<SessionNotice::CredentialAccepted>(&notice.value)) {
    crypto::clear_failed_attempts(context.lockout, accepted->viewer);
    save_lockout(context.lockout);
  } else if (std::holds_alternative<SessionNotice::SessionEnded>(notice.value)) {
    if (session) session->ended = true;
  } else if (auto* video = std::get_if<SessionNotice::VideoEnded>(&notice.value)) {
    if (session) co_await notify_video_stopped(*session, std::move(video->text));
  }
}

boost::asio::awaitable<void> notify_video_stopped(Session& session, std::string text) {
  log::warn(kRunnerTarget, "avisando que el video se cortó",
            {log::field("session", session.session_id), log::field("motivo", text)});
  const json::Value payload{{"code", "VIDEO_STOPPED"}, {"fatal", false}, {"message", std::move(text)}};
  const json::Value message = build_envelope("session.error", payload);
  if (auto sent = co_await send_control(session, message); !sent) {
    log::debug(kRunnerTarget, "no se pudo avisar del corte de video", {log::field("error", sent.error().to_string())});
  }
}

}  // namespace quelto::agent::session
