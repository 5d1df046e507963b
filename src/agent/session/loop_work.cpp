#include "agent/session/loop_work.hpp"

#include <cstdlib>
#include <string_view>

#include "agent/session/admission.hpp"
#include "agent/session/bulk.hpp"
#include "agent/session/end.hpp"
#include "agent/session/housekeeping.hpp"
#include "agent/session/notices.hpp"
#include "agent/session/routing.hpp"
#include "agent/session/signals.hpp"
#include "common/log.hpp"
#include "platform/test_knobs.hpp"

namespace quelto::agent::session {

namespace {

using Runtime = std::shared_ptr<const SessionRuntime>;

SessionContext context_of(ServiceState& state, const SessionRuntime& runtime) {
  return SessionContext{runtime, state.signaling, state.credentials, state.lockout};
}

void remove_if_ended(ServiceState& state) {
  if (state.session.current && has_ended(*state.session.current)) teardown_session(state);
}

// Runs `work` with the running session seen as a port, then removes the session if the
// work ended it.
template <class Work>
asio::awaitable<void> with_port(ServiceState& state, const SessionRuntime& runtime, Work work) {
  if (!state.session.current) co_return;
  SessionContext context = context_of(state, runtime);
  SessionPort port(*state.session.current, context);
  co_await work(port, runtime.control_env());
  remove_if_ended(state);
}

}  // namespace

void add_session_work(ServiceWork& work, Runtime runtime) {
  work.connect_request = [runtime](ServiceState& state, signaling::Envelope& envelope) {
    return handle_connect_request(state, *runtime, envelope);
  };
  work.session_signal = [runtime](ServiceState& state, signaling::Envelope& envelope) -> asio::awaitable<Status> {
    SessionContext context = context_of(state, *runtime);
    co_return co_await handle_session_signal(*state.session.current, envelope, context);
  };
  work.rtc_event = [runtime](ServiceState& state, std::optional<RtcEvent> event) -> asio::awaitable<void> {
    if (!event || !state.session.current) co_return;
    SessionContext context = context_of(state, *runtime);
    if (auto handled = co_await handle_rtc_event(*state.session.current, std::move(*event), context); !handled) {
      log::warn(kRunnerTarget, "error en el transporte", {log::field("error", handled.error().to_string())});
    }
    if (state.session.current && has_ended(*state.session.current)) {
      log::info(kRunnerTarget, "sesión terminada");
      teardown_session(state);
    }
  };
  work.notice = [runtime](ServiceState& state, std::optional<SessionNotice> notice) -> asio::awaitable<void> {
    if (!notice) co_return;
    SessionContext context = context_of(state, *runtime);
    co_await deliver_notice(context, state.session.current.get(), std::move(*notice));
    remove_if_ended(state);
  };
  work.terminal_output = [runtime](ServiceState& state, std::optional<TerminalOutput> item) -> asio::awaitable<void> {
    if (!item) co_return;
    auto forward = [&](SessionPort& port, ControlEnv) -> asio::awaitable<void> {
      co_await forward_terminal_output(port, std::move(*item));
    };
    co_await with_port(state, *runtime, forward);
  };
  work.tunnel_chunk = [runtime](ServiceState& state, std::optional<TunnelChunk> chunk) -> asio::awaitable<void> {
    if (!chunk) co_return;
    auto forward = [&](SessionPort& port, ControlEnv) -> asio::awaitable<void> {
      co_await forward_tunnel_chunk(port, std::move(*chunk));
    };
    co_await with_port(state, *runtime, forward);
  };
  work.housekeeping = [runtime](ServiceState& state) { return run_housekeeping_tick(state, *runtime); };
  work.metrics = [runtime](ServiceState& state) -> asio::awaitable<void> {
    co_await with_port(state, *runtime, [](SessionPort& port, ControlEnv env) -> asio::awaitable<void> {
      co_await send_stats_report(port, env);
      co_await send_latency_ping(port, env);
    });
  };
  work.clipboard = [runtime](ServiceState& state) -> asio::awaitable<void> {
    co_await with_port(state, *runtime, [](SessionPort& port, ControlEnv env) -> asio::awaitable<void> {
      co_await poll_local_clipboard(port, env);
    });
  };
}

asio::awaitable<void> end_session_on_disconnect(ServiceState& state, const SessionRuntime& runtime) {
  if (!state.session.current) co_return;
  SessionContext context = context_of(state, runtime);
  SessionInput lost{SessionInput::Failed{"se perdió la conexión de signaling"}};
  co_await end_session(*state.session.current, std::move(lost), context);
}

std::shared_ptr<const SessionRuntime> agent_session_runtime(boost::asio::any_io_executor tasks) {
  auto runtime = std::make_shared<SessionRuntime>();
  // Test builds only (the start-up has refused a malformed value).
  const platform::TestKnobs& knobs = platform::test_knobs();
  const bool loopback = knobs.loopback_ice;
  if (knobs.timeouts) {
    runtime->timeouts = SessionTimeouts{(*knobs.timeouts)[0], (*knobs.timeouts)[1], (*knobs.timeouts)[2]};
  }
  runtime->peers = rtc::make_webrtc_factory(rtc::WebRtcOptions{loopback});
  runtime->tasks = tasks;
  runtime->file_io = std::move(tasks);
  return runtime;
}

}  // namespace quelto::agent::session
