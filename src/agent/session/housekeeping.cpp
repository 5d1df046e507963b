#include "agent/session/housekeeping.hpp"

#include <ostream>

#include "agent/session/end.hpp"
#include "agent/session/notices.hpp"
#include "common/log.hpp"
#include "crypto/credentials.hpp"
#include "crypto/lockout.hpp"
#include "signaling/util.hpp"

namespace quelto::agent::session {

namespace {

void rotate_password_when_due(ServiceState& state, std::int64_t now_ms) {
  if (!crypto::rotation_due(state.credentials, now_ms)) return;
  // A failure leaves the old password and its time in place: the next tick tries again.
  if (auto password = crypto::rotate_session_password(state.credentials)) {
    state.console << "  Contraseña de sesión nueva:  " << *password << "\n\n";
    state.console.flush();
  }
}

}  // namespace

boost::asio::awaitable<void> run_housekeeping_tick(ServiceState& state, const SessionRuntime& runtime) {
  const std::int64_t first_reading = signaling::unix_time_ms(*runtime.wall);
  crypto::prune_one_time_codes(state.credentials, first_reading);
  crypto::prune_lockout_registry(state.lockout, signaling::unix_time_ms(*runtime.wall));
  rotate_password_when_due(state, first_reading);

  Session* session = state.session.current.get();
  if (session == nullptr) co_return;
  if (session->state.timed_out(runtime.monotonic->now(), runtime.timeouts)) {
    log::info(kRunnerTarget, "la sesión venció esperando", {log::field("session", session->session_id)});
    SessionContext context{runtime, state.signaling, state.credentials, state.lockout};
    SessionInput timeout{SessionInput::Failed{"timeout"}};
    co_await end_session(*session, std::move(timeout), context);
  }
  if (has_ended(*session)) teardown_session(state);
}

}  // namespace quelto::agent::session
