#include "agent/service_loop.hpp"

#include <boost/asio/this_coro.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <array>

#include "agent/session/loop_work.hpp"
#include "agent/signaling_events.hpp"
#include "agent/update.hpp"
#include "agent/wol.hpp"

namespace quelto::agent {

namespace {

ServiceWork::Tick or_nothing(ServiceWork::Tick tick) {
  if (tick) return tick;
  return [](ServiceState&) -> asio::awaitable<void> { co_return; };
}

// A session queue's source: its items go to the handler; the loop goes on after each.
template <class Item>
QueueSource<Item> session_source(ServiceState& state, SessionQueue<Item>& slot,
                                 const ServiceWork::Handler<Item>& handler) {
  return QueueSource<Item>(slot, [&state, &handler](std::optional<Item> item) -> asio::awaitable<bool> {
    if (handler) co_await handler(state, std::move(item));
    co_return true;
  });
}

// A session's video and transport free most of their memory as its tasks wind down on the
// pool, just after the loop has dropped it; the second once-a-second tick after the end
// (1 to 2 s later) hands what the allocator kept of it back to the system, so the resident
// size returns to idle instead of staying at the peak of the busiest session so far.
asio::awaitable<void> tick_and_return_memory(ServiceState& state, const ServiceWork::Tick& metrics) {
  if (metrics) co_await metrics(state);
  if (state.return_memory_in > 0 && --state.return_memory_in == 0) return_freed_memory();
}

// The counts of repeated signaling warnings go out with the housekeeping, so a flood's
// count is written within one period of it.
asio::awaitable<void> end_warning_period_and_keep_house(ServiceState& state, const ServiceWork::Tick& housekeeping) {
  state.warnings.end_period();
  if (housekeeping) co_await housekeeping(state);
}

}  // namespace

ServiceWork agent_service_work(asio::any_io_executor tasks) {
  ServiceWork work;
  auto runtime = session::agent_session_runtime(std::move(tasks));
  session::add_session_work(work, runtime);
  work.connection_lost = [runtime](ServiceState& state) { return session::end_session_on_disconnect(state, *runtime); };
  // One checker for the whole process: it remembers an update already put in place.
  work.update = update_tick(std::make_shared<UpdateChecker>(agent_update_settings()));
  work.wol_request = wol_route();
  return work;
}

void teardown_session(ServiceState& state) {
  if (state.session.current) state.return_memory_in = 2;
  state.session.current.reset();
  state.session.rtc_events.reset();
  state.session.notices.reset();
  state.session.terminal_output.reset();
  state.session.tunnel_data.reset();
}

void return_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

asio::awaitable<void> run_service_loop(ServiceState& state, const ServiceWork& work, LoopSeams seams) {
  // Sources by index: the start of each pass is drawn among these nine positions.
  QueueSource<signaling::SignalingEvent> signal_events(
      state.signal_events, [&](std::optional<signaling::SignalingEvent> event) -> asio::awaitable<bool> {
        co_return co_await handle_signaling_event(state, work, std::move(event));
      });
  auto rtc_events = session_source(state, state.session.rtc_events, work.rtc_event);
  QueueSource<SessionNotice> notices(state.session.notices, [&](std::optional<SessionNotice> notice) -> asio::awaitable<bool> {
    const bool ended = !notice.has_value();
    if (work.notice) co_await work.notice(state, std::move(notice));
    if (ended) teardown_session(state);
    co_return true;
  });
  auto terminal_output = session_source(state, state.session.terminal_output, work.terminal_output);
  auto tunnel_data = session_source(state, state.session.tunnel_data, work.tunnel_chunk);

  // Created in this order; each one's first tick is due at once.
  auto tick = [&](std::chrono::nanoseconds period, const ServiceWork::Tick& work_of_tick) {
    return TickSource(seams.clock, period, [&state, run = or_nothing(work_of_tick)]() { return run(state); });
  };
  TickSource housekeeping = tick(kHousekeepingPeriod, [&work](ServiceState& state) {
    return end_warning_period_and_keep_house(state, work.housekeeping);
  });
  TickSource clipboard = tick(kClipboardPeriod, work.clipboard);
  TickSource metrics = tick(kMetricsPeriod, [&work](ServiceState& state) {
    return tick_and_return_memory(state, work.metrics);
  });
  TickSource update = tick(kUpdatePeriod, work.update);

  const std::array<LoopSource*, 9> sources{&signal_events, &rtc_events, &notices,     &terminal_output, &clipboard,
                                           &update,        &tunnel_data, &metrics,    &housekeeping};
  SourceSelector selector(co_await asio::this_coro::executor, seams.draw, seams.alarm);
  for (;;) {
    LoopSource* ready = co_await selector.next(sources);
    const bool served = co_await ready->serve();
    if (!served) break;
  }
  if (work.connection_lost) co_await work.connection_lost(state);
  teardown_session(state);
  state.ice_servers.clear();
  state.signal_events.reset();
}

}  // namespace quelto::agent
