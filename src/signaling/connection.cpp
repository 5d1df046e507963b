#include "signaling/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "crypto/identity.hpp"
#include "signaling/util.hpp"

namespace quelto::signaling::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

void TaskControl::abort() {
  if (aborted.exchange(true) || finished) return;
  asio::post(strand, [self = shared_from_this()] { self->signal.emit(asio::cancellation_type::terminal); });
}

namespace {

// Two GCC 12 coroutine faults shape the code below: an aggregate built in place as the
// argument of an awaited call is destroyed twice, and a co_await inside an if condition
// whose branch co_returns crashes. Arguments are named locals and results are awaited
// into locals before they are tested.

// A tick taken later than this after its deadline counts as late: the next one then
// falls one full period after the moment it was taken, never in a burst.
constexpr auto kLateTick = std::chrono::milliseconds(5);

// What the task shares with its one-shot readers; lives until the last of them is done.
struct Shared {
  explicit Shared(std::unique_ptr<WebSocket> socket) : ws(std::move(socket)), wake(ws->executor()) {}

  std::unique_ptr<WebSocket> ws;
  // The task sleeps on it between passes; anything that may make a source ready cancels it.
  asio::steady_timer wake;
  std::optional<Incoming> incoming;  // read ahead, waiting to be served
  bool reading = false;
  std::uint32_t unanswered_ticks = 0;
};

asio::awaitable<void> read_next(std::shared_ptr<Shared> shared) {
  Incoming item = co_await shared->ws->read(kMaxIncomingMessageBytes);
  shared->incoming = std::move(item);
  shared->reading = false;
  shared->wake.cancel();
}

std::uint64_t random_seed() {
  const auto bytes = crypto::random_material();
  std::uint64_t seed = 0;
  std::memcpy(&seed, bytes.data(), sizeof seed);
  return seed;
}

class Connection {
 public:
  Connection(std::shared_ptr<Shared> shared, QueueReceiver<Envelope>& outgoing, EventSender& events,
             std::chrono::milliseconds ping_period, const TaskControl& control)
      : shared_(std::move(shared)), outgoing_(outgoing), events_(events), ping_period_(ping_period),
        control_(control), random_(random_seed()),
        next_tick_(Clock::now() + ping_period) {}

  // Serves the three sources until the connection ends; the reason, or nothing when the
  // task was aborted.
  asio::awaitable<std::optional<std::string>> serve() {
    for (;;) {
      if (control_.aborted) co_return std::nullopt;
      start_reading();
      const std::size_t start = draw_start();
      bool served = false;
      for (std::size_t k = 0; k < kSources && !served; ++k) {
        Step step = co_await serve_source((start + k) % kSources);
        if (control_.aborted) co_return std::nullopt;
        if (step.kind == Step::ended) co_return std::move(step.reason);
        served = step.kind == Step::served;
      }
      if (!served) {
        shared_->wake.expires_at(next_tick_);
        co_await shared_->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
  }

 private:
  static constexpr std::size_t kSources = 3;  // outgoing queue, connection, ping timer

  struct Step {
    enum Kind { idle, served, ended } kind = idle;
    std::string reason;
  };
  static Step idle() { return {}; }
  static Step served() { return {Step::served, {}}; }
  static Step ended(std::string reason) { return {Step::ended, std::move(reason)}; }

  std::size_t draw_start() {
    std::array<std::uint8_t, 8> bytes{};
    random_.fill(bytes);
    std::uint64_t r = 0;
    std::memcpy(&r, bytes.data(), sizeof r);
    return static_cast<std::size_t>(r % kSources);
  }

  void start_reading() {
    if (shared_->incoming || shared_->reading) return;
    shared_->reading = true;
    asio::co_spawn(shared_->ws->executor(), read_next(shared_), asio::detached);
  }

  asio::awaitable<Step> serve_source(std::size_t index) {
    switch (index) {
      case 0: co_return co_await serve_outgoing();
      case 1: co_return co_await serve_incoming();
      default: co_return co_await serve_timer();
    }
  }

  asio::awaitable<Step> serve_outgoing() {
    if (!outgoing_open_) co_return idle();
    auto polled = outgoing_.try_receive();
    if (polled.state == QueueReceiver<Envelope>::Poll::ended) outgoing_open_ = false;
    if (polled.state != QueueReceiver<Envelope>::Poll::item) co_return idle();
    Status written = co_await write_envelope(*shared_->ws, std::move(*polled.item));
    if (!written) co_return ended(fmt::format("error escribiendo: {}", written.error().to_string()));
    co_return served();
  }

  asio::awaitable<Step> serve_timer() {
    const auto taken = Clock::now();
    if (taken < next_tick_) co_return idle();
    next_tick_ = taken > next_tick_ + kLateTick ? taken + ping_period_ : next_tick_ + ping_period_;
    if (++shared_->unanswered_ticks > kMaxUnansweredTicks) co_return ended("el servidor no responde");
    ++ping_seq_;
    json::Value payload = json::Value::object();
    payload["seq"] = ping_seq_;
    Envelope ping = make_envelope("ping", std::move(payload));
    Status written = co_await write_envelope(*shared_->ws, std::move(ping));
    if (!written) co_return ended(fmt::format("error mandando el ping: {}", written.error().to_string()));
    co_return served();
  }

  asio::awaitable<Step> serve_incoming() {
    if (!shared_->incoming) co_return idle();
    Incoming item = std::move(*shared_->incoming);
    shared_->incoming.reset();
    switch (item.kind) {
      case Incoming::Kind::text: co_return co_await serve_text(std::move(item));
      case Incoming::Kind::binary: co_return served();
      case Incoming::Kind::closed: co_return ended("el servidor cerró");
      case Incoming::Kind::ended: co_return ended("la conexión terminó");
      case Incoming::Kind::failed:
      case Incoming::Kind::timed_out: break;
    }
    co_return ended(fmt::format("error de socket: {}", item.error));
  }

  // Any text counts as an answer, whatever becomes of it.
  asio::awaitable<Step> serve_text(Incoming item) {
    shared_->unanswered_ticks = 0;
    if (item.oversize) {
      log::warn(kClientTarget, "mensaje por encima del tope", {log::field("bytes", item.bytes)});
      co_return served();
    }
    auto envelope = parse_envelope(item.text);
    if (!envelope) {
      log::warn(kClientTarget, "mensaje ilegible", {log::field("error", envelope.error().to_string())});
      co_return served();
    }
    if (envelope->t == "pong") co_return served();
    SignalingEvent message{SignalingEvent::Message{std::move(*envelope)}};
    const bool posted = co_await events_.send(std::move(message));
    if (!posted) co_return ended("el agente dejó de escuchar");
    co_return served();
  }

  std::shared_ptr<Shared> shared_;
  QueueReceiver<Envelope>& outgoing_;
  EventSender& events_;
  const std::chrono::milliseconds ping_period_;
  const TaskControl& control_;
  SeededRandom random_;
  Clock::time_point next_tick_;
  std::uint64_t ping_seq_ = 0;
  bool outgoing_open_ = true;
};

asio::awaitable<void> run_connection(std::unique_ptr<WebSocket> ws, QueueReceiver<Envelope> outgoing,
                                     EventSender events, std::chrono::milliseconds ping_period,
                                     std::shared_ptr<TaskControl> control) {
  // An abort is noticed through the control flag after every wait; nothing may throw.
  co_await asio::this_coro::throw_if_cancelled(false);

  auto shared = std::make_shared<Shared>(std::move(ws));
  shared->ws->set_control_observer([raw = shared.get()] { raw->unanswered_ticks = 0; });
  outgoing.set_ready_callback([weak = std::weak_ptr<Shared>(shared), strand = control->strand] {
    asio::post(strand, [weak] {
      if (auto s = weak.lock()) s->wake.cancel();
    });
  });

  Connection connection(shared, outgoing, events, ping_period, *control);
  const auto reason = co_await connection.serve();
  if (reason && !control->aborted) {
    log::info(kClientTarget, "signaling desconectado", {log::field("motivo", *reason)});
    SignalingEvent disconnected{SignalingEvent::Disconnected{*reason}};
    co_await events.send(std::move(disconnected));
  }

  // Queued envelopes are dropped with the queue; no close frame of our own.
  events.reset();
  outgoing.close();
  shared->wake.cancel();
  shared->ws->close_now();
  control->finished = true;
}

}  // namespace

std::shared_ptr<TaskControl> start_connection_task(std::unique_ptr<WebSocket> ws, QueueReceiver<Envelope> outgoing,
                                                   EventSender events, std::chrono::milliseconds ping_period) {
  auto control = std::make_shared<TaskControl>(ws->executor());
  asio::co_spawn(control->strand,
                 run_connection(std::move(ws), std::move(outgoing), std::move(events), ping_period, control),
                 asio::bind_cancellation_slot(control->signal.slot(), asio::detached));
  return control;
}

}  // namespace quelto::signaling::detail
