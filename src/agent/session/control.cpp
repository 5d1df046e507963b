#include "agent/session/control.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "common/base64.hpp"
#include "common/log.hpp"

namespace quelto::agent::session {

namespace {

namespace asio = boost::asio;
using json::Value;

constexpr std::string_view kTarget = "quelto_agent::session::runner";

// The permission a message type needs; the session must also be authenticated.
enum class Gate : std::uint8_t { none, control, clipboard, terminal };

Gate gate_of(const ControlMessage& message) {
  return std::visit(
      [](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, control::TermOpen> || std::is_same_v<T, control::TermInput>) return Gate::terminal;
        else if constexpr (std::is_same_v<T, control::InputSpecial> || std::is_same_v<T, control::InputState>) return Gate::control;
        else if constexpr (std::is_same_v<T, control::ClipboardPolicy> || std::is_same_v<T, control::ClipboardPush>) return Gate::clipboard;
        else return Gate::none;
      },
      message);
}

bool passes(Gate gate, const std::optional<Grants>& grants) {
  switch (gate) {
    case Gate::none: return true;
    case Gate::control: return grants && grants->control;
    case Gate::clipboard: return grants && grants->clipboard;
    case Gate::terminal: return grants && grants->terminal;
  }
  return false;
}

log::Field session_field(const ControlSession& s) { return log::field("session", s.session_id()); }
log::Field error_field(const Error& e) { return log::field("error", e.to_string()); }

Value envelope(const ControlEnv& env, std::string_view type, const Value& payload) {
  return build_envelope(type, payload, env.wall);
}

// Payloads are built outside the coroutines: GCC 12 rejects braced JSON initialisers
// inside them.
Value term_opened(const std::string& term_id, std::optional<std::uint32_t> pid, std::string_view reason) {
  Value reply = Value::object();
  reply["term_id"] = term_id;
  reply["ok"] = pid.has_value();
  if (pid) reply["pid"] = *pid;
  else reply["reason"] = reason;
  return reply;
}

Value special_failed(const Error& error) {
  return Value{{"code", "SPECIAL_FAILED"}, {"fatal", false}, {"message", error.to_string()}};
}

Value latency_ping(std::int64_t stamp) { return Value{{"t_viewer", stamp}}; }

// Each arm acts on one message and returns the error of a reply it could not send.
class Handler {
 public:
  Handler(ControlSession& session, ControlEnv env) : s_(session), env_(env) {}

  asio::awaitable<Status> operator()(control::DisplaySelect m) {
    log::info(kTarget, "el visor eligió qué ver", {session_field(s_), log::field("modo", m.mode)});
    if (m.monitor) co_await s_.focus_display(std::move(*m.monitor));
    co_return Status{};
  }

  asio::awaitable<Status> operator()(control::QualitySet m) {
    if (m.bitrate_kbps) co_await s_.set_bitrate(*m.bitrate_kbps);
    if (m.fps) co_await s_.set_fps(*m.fps);
    co_return Status{};
  }

  asio::awaitable<Status> operator()(control::LatencyPing m) {
    const std::int64_t t_host = env_.wall.now_unix_ms();
    co_return co_await s_.send_control(build_latency_pong(m.t_viewer, t_host, env_.wall));
  }

  asio::awaitable<Status> operator()(control::LatencyPong m) {
    // Every pong takes the pending probe; only the one that echoes its stamp is a sample.
    const std::optional<PendingPing> pending = std::exchange(s_.pending_ping(), std::nullopt);
    if (pending && pending->stamp == m.t_viewer) {
      const auto elapsed = std::max(env_.monotonic.now() - pending->instant, MonotonicClock::time_point::duration::zero());
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      s_.metrics().rtt_window.push(static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms)));
    }
    co_return Status{};
  }

  asio::awaitable<Status> operator()(control::SessionEnd) {
    log::info(kTarget, "el visor terminó la sesión", {session_field(s_)});
    co_await s_.end_session(EndRequest::viewer_closed());
    co_return Status{};
  }

  asio::awaitable<Status> operator()(control::TermOpen m) {
    Value reply;
    if (!passes(Gate::terminal, s_.authenticated_grants())) {
      reply = term_opened(m.term_id, std::nullopt, "FORBIDDEN");
    } else if (auto pid = s_.open_terminal(m)) {
      log::info(kTarget, "terminal abierta",
                {session_field(s_), log::field("term", m.term_id), log::field("elevada", m.elevated)});
      reply = term_opened(m.term_id, *pid, {});
    } else {
      log::warn(kTarget, "no se pudo abrir la terminal", {error_field(pid.error())});
      reply = term_opened(m.term_id, std::nullopt, "INTERNAL");
    }
    co_return co_await s_.send_control(envelope(env_, "term.opened", reply));
  }

  asio::awaitable<Status> operator()(control::TermInput m) {
    const auto bytes = base64::decode(m.data);
    if (!bytes) co_return Status{};
    if (auto written = s_.write_terminal(m.term_id, *bytes); written && !*written) {
      log::warn(kTarget, "no se pudo escribir en la terminal", {error_field(written->error())});
    }
    co_return Status{};
  }

  asio::awaitable<Status> operator()(control::TermResize m) {
    s_.resize_terminal(m.term_id, m.cols, m.rows);
    co_return Status{};
  }

  asio::awaitable<Status> operator()(control::TermClose m) {
    s_.close_terminal(m.term_id);
    log::info(kTarget, "terminal cerrada", {session_field(s_), log::field("term", m.term_id)});
    co_return Status{};
  }

  asio::awaitable<Status> operator()(control::Annotation m) {
    log::info(kTarget, m.notice, {session_field(s_), log::field("visor", s_.viewer_device_id())});
    co_return Status{};
  }

  asio::awaitable<Status> operator()(control::InputSpecial m) {
    input::InputInjector* injector = s_.injector();
    if (injector == nullptr) co_return Status{};
    const auto accion = log::field("accion", input::variant_name(m.action));
    auto done = injector->special_action(m.action);
    if (done) {
      log::info(kTarget, "acción especial", {session_field(s_), accion});
      co_return Status{};
    }
    log::warn(kTarget, "no se pudo ejecutar", {error_field(done.error()), accion});
    co_return co_await s_.send_control(envelope(env_, "session.error", special_failed(done.error())));
  }

  asio::awaitable<Status> operator()(control::InputState m) {
    input::InputInjector* injector = s_.injector();
    if (injector == nullptr) co_return Status{};
    if (auto done = injector->set_local_input_blocked(m.local_input_blocked); !done) {
      log::warn(kTarget, "no se pudo cambiar el bloqueo del input local", {error_field(done.error())});
    } else {
      log::info(kTarget, "input local", {log::field("bloqueado", m.local_input_blocked)});
    }
    co_return Status{};
  }

  asio::awaitable<Status> operator()(control::ClipboardPolicy m) {
    apply_clipboard_policy(s_.clipboard(), m.direction, m.max_bytes);
    log::info(kTarget, "portapapeles: dirección nueva",
              {session_field(s_), log::field("direccion", variant_name(m.direction))});
    co_return Status{};
  }

  asio::awaitable<Status> operator()(control::ClipboardPush m) {
    if (auto written = receive_clipboard_push(s_.clipboard(), m.text, env_.clipboard); !written) {
      log::warn(kTarget, "no se pudo escribir el portapapeles", {error_field(written.error())});
    }
    co_return Status{};
  }

  asio::awaitable<Status> operator()(control::Ignored m) {
    log::debug(kTarget, "mensaje de control ignorado", {session_field(s_), log::field("tipo", m.type)});
    co_return Status{};
  }

 private:
  ControlSession& s_;
  ControlEnv env_;
};

// What a refused message leaves behind: only term.open is answered, and only a special
// action is logged.
asio::awaitable<Status> refuse(ControlSession& session, ControlEnv env, ControlMessage& message) {
  if (auto* open = std::get_if<control::TermOpen>(&message)) co_return co_await Handler(session, env)(std::move(*open));
  if (std::holds_alternative<control::InputSpecial>(message)) {
    log::warn(kTarget, "acción especial descartada: sin permiso de control", {session_field(session)});
  }
  co_return Status{};
}

template <class T>
T saturating_cast(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// Thirty 64-bit rates can overflow a 64-bit sum.
__extension__ using Wide = unsigned __int128;

template <class T>
Wide window_sum(const SampleWindow<T>& w) {
  Wide sum = 0;
  for (std::size_t i = 0; i < w.size(); ++i) sum += w[i];
  return sum;
}

template <class T>
Wide window_mean(const SampleWindow<T>& w) {
  return w.empty() ? 0 : window_sum(w) / w.size();
}

}  // namespace

ControlEnv system_control_env() {
  return ControlEnv{system_wall_clock(), system_monotonic_clock(), platform::system_clipboard()};
}

boost::asio::awaitable<Status> handle_control_message(ControlSession& session, std::vector<std::uint8_t> frame,
                                                      ControlEnv env) {
  auto opened = session.open_control_frame(frame);
  if (!opened) co_return Status{};
  if (!*opened) {
    log::warn(kTarget, "frame de control inválido", {session_field(session), error_field(opened->error())});
    co_await session.end_session(EndRequest::failed("frame de control inválido"));
    co_return Status{};
  }
  std::optional<ControlMessage> message = parse_control_message(**opened);
  if (!message) co_return Status{};
  if (!passes(gate_of(*message), session.authenticated_grants())) co_return co_await refuse(session, env, *message);
  co_return co_await std::visit(Handler(session, env), std::move(*message));
}

std::uint32_t rtt_ms(const RttWindow& window) { return static_cast<std::uint32_t>(window_mean(window)); }

std::uint32_t jitter_ms(const RttWindow& window) {
  if (window.size() < 2) return 0;
  std::uint64_t sum = 0;
  for (std::size_t i = 1; i < window.size(); ++i) {
    const std::uint32_t a = window[i - 1];
    const std::uint32_t b = window[i];
    sum += a > b ? a - b : b - a;
  }
  return static_cast<std::uint32_t>(sum / (window.size() - 1));
}

json::Value next_stats_report(SessionMetrics& m, const VideoCounters& taken, const MonotonicClock& clock) {
  m.bytes_pending += taken.bytes_sent;
  m.frames_pending += taken.frames_sent;
  m.frames_dropped = taken.frames_dropped;
  m.width = taken.width;
  m.height = taken.height;
  m.hardware = taken.hardware;
  m.codec = "h264";

  const auto elapsed = std::max(clock.now() - m.last_report, MonotonicClock::time_point::duration::zero());
  m.last_report = clock.now();
  // A report right after the previous one still divides by a millisecond.
  const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
  m.byte_rates.push(saturating_cast<std::uint64_t>(static_cast<double>(m.bytes_pending) / seconds));
  m.frame_rates.push(saturating_cast<std::uint32_t>(static_cast<double>(m.frames_pending) / seconds));
  m.bytes_pending = 0;
  m.frames_pending = 0;

  return Value{
      {"rtt_ms", rtt_ms(m.rtt_window)},
      {"bitrate_kbps", static_cast<std::uint32_t>(window_mean(m.byte_rates) * 8 / 1000)},
      {"fps", static_cast<std::uint32_t>(window_mean(m.frame_rates))},
      {"frames_dropped", m.frames_dropped},
      {"packet_loss", 0.0f},
      {"jitter_ms", jitter_ms(m.rtt_window)},
      {"route", m.route},
      {"codec", m.codec},
      {"width", m.width},
      {"height", m.height},
      {"hardware", m.hardware},
  };
}

boost::asio::awaitable<void> send_stats_report(ControlSession& session, ControlEnv env) {
  if (!session.authenticated_grants()) co_return;
  const Value report = next_stats_report(session.metrics(), session.take_video_counters(), env.monotonic);
  if (auto sent = co_await session.send_control(envelope(env, "stats.report", report)); !sent) {
    log::debug(kTarget, "no se pudo mandar el informe de métricas", {error_field(sent.error())});
  }
}

boost::asio::awaitable<void> send_latency_ping(ControlSession& session, ControlEnv env) {
  if (!session.authenticated_grants()) co_return;
  const std::int64_t stamp = env.wall.now_unix_ms();
  // Pending before the send, and still pending when the send fails.
  session.pending_ping() = PendingPing{stamp, env.monotonic.now()};
  if (auto sent = co_await session.send_control(envelope(env, "latency.ping", latency_ping(stamp))); !sent) {
    log::debug(kTarget, "no se pudo mandar el ping de latencia", {error_field(sent.error())});
  }
}

}  // namespace quelto::agent::session
