#include "agent/session/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace quelto::agent::session {

Session::~Session() {
  // Nothing the viewer pressed may stay down for the local user, whatever ended the session.
  if (injector) injector->release_all();
  // The session's queues go first: a terminal reader blocked on a full queue is released
  // before its terminal waits for it.
  if (rtc_events) {
    rtc_events->cancel();
    rtc_events->close();
  }
  if (terminal_output) terminal_output->shut_down();
  if (tunnel_data) tunnel_data->shut_down();
  video_commands.reset();
  terminals.reset();
  tunnels.reset();
  transfers.reset();
  // The orderly end has closed the link already; every other way of dropping a session
  // must not leave the peer connection (and the viewer) hanging.
  if (peer && executor && !peer_closed) {
    boost::asio::co_spawn(
        executor, [peer = std::move(peer)]() -> boost::asio::awaitable<void> { co_await peer->close(); },
        boost::asio::detached);
  }
}

}  // namespace quelto::agent::session
