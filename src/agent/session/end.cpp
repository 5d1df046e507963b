#include "agent/session/end.hpp"

#include "agent/audit.hpp"
#include "agent/session/notices.hpp"

namespace quelto::agent::session {

boost::asio::awaitable<void> end_session(Session& session, SessionInput input, SessionContext& context) {
  const bool was_authenticated = session.state.is_authenticated();
  session.state.apply(std::move(input), *context.runtime.monotonic);
  co_await session.peer->close();
  session.peer_closed = true;
  if (session.injector) session.injector->release_all();
  if (was_authenticated) {
    record_session_event(session.data_dir, SessionEvent::SessionEnded, session.viewer_key, session.viewer_name,
                         *context.runtime.notifier, *context.runtime.wall);
  }
  SessionNotice ended{SessionNotice::SessionEnded{}};
  co_await deliver_notice(context, &session, std::move(ended));
}

}  // namespace quelto::agent::session
