// Functions of the running agent that the translation units holding the readers refer to
// from code the targets never run (serving a request, starting a session). The linker
// needs a definition; reaching one would mean a target left the readers, so each stops.

#include <cstdlib>

#include "agent/session/notices.hpp"
#include "agent/session/runner.hpp"
#include "agent/session/session.hpp"
#include "agent/session/terminal.hpp"
#include "platform/command_runner.hpp"
#include "signaling/client.hpp"

namespace quelto {

namespace agent::session {
Session::~Session() { std::abort(); }
asio::awaitable<Result<StartedSession>> start_session(SessionRequest, const SessionRuntime&) { std::abort(); }
asio::awaitable<Result<signaling::Sdp>> create_local_offer(Session&) { std::abort(); }
boost::asio::awaitable<void> deliver_notice(SessionContext&, Session*, SessionNotice) { std::abort(); }
bool TerminalTable::take_output(const TerminalOutput&) { std::abort(); }
}  // namespace agent::session

namespace platform {
Result<std::filesystem::path> current_executable() { std::abort(); }
}  // namespace platform

namespace signaling {
boost::asio::awaitable<Status> SignalingClient::send(Envelope) const { std::abort(); }
}  // namespace signaling

}  // namespace quelto
