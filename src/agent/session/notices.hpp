#pragma once
// What the session's parts ask of the service loop: send a signaling message, count a
// failed or accepted credential in the lockout registry, remove the session, tell the
// viewer that the video stopped.
//
// Parts that run on other tasks (the video task) post these on the session's notice queue.
// The loop's own work never queues them: it would wait on a queue that only the loop
// drains, and a notice still queued when the session is removed would be lost (a failed
// credential that never counts towards the lockout). It delivers them at once instead.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "agent/session/runner.hpp"
#include "agent/session/session.hpp"

namespace quelto::agent::session {

inline constexpr std::string_view kRunnerTarget = "quelto_agent::session::runner";

// Serves one notice. `session` is the running session, if any. `SessionEnded` marks the
// session for removal; the loop removes it once the current work is done.
boost::asio::awaitable<void> deliver_notice(SessionContext& context, Session* session, SessionNotice notice);

// "session.error" VIDEO_STOPPED on the control channel; the session goes on.
boost::asio::awaitable<void> notify_video_stopped(Session& session, std::string text);

}  // namespace quelto::agent::session
