#include "agent/signaling_events.hpp"

#include <ostream>

#include "common/log.hpp"
#include "signaling/messages.hpp"
#include "signaling/util.hpp"

namespace quelto::agent {

namespace {

namespace asio = boost::asio;
using signaling::SignalingEvent;

void on_registered(ServiceState& state, SignalingEvent::Registered& registered) {
  if (auto saved = crypto::save_device_id(state.identity_store, registered.device_id); !saved) {
    log::error(kAgentTarget, "no se pudo guardar el device ID", {log::field("error", saved.error().to_string())});
  }
  if (registered.assigned) {
    state.console << "  Tu ID de equipo:  " << signaling::format_device_id(registered.device_id) << "\n\n";
    state.console.flush();
  }
  state.ice_servers = std::move(registered.ice_servers);
}

Status log_server_error(ServiceState& state, const signaling::Envelope& envelope) {
  auto payload = signaling::parse_error_payload(envelope.d);
  if (!payload) return fail(std::move(payload.error()));
  // The server relays whatever type a registered party sends, this one included: one kind
  // per code, and a text that differs from the last one written for its code is news.
  state.warnings.warn(kAgentTarget, "el servidor informó un error", {log::field("code", payload->code)},
                      {log::field("code", payload->code), log::field("message", payload->message)}, {"message"});
  return {};
}

asio::awaitable<Status> run_route(const ServiceWork::Route& route, ServiceState& state,
                                  signaling::Envelope& envelope) {
  if (!route) co_return Status{};
  co_return co_await route(state, envelope);
}

}  // namespace

asio::awaitable<Status> handle_signal_message(ServiceState& state, const ServiceWork& work,
                                              signaling::Envelope& envelope) {
  if (envelope.t == "error") co_return log_server_error(state, envelope);
  if (envelope.t == "wol_request") co_return co_await run_route(work.wol_request, state, envelope);
  if (envelope.t == "connect_request") co_return co_await run_route(work.connect_request, state, envelope);
  if (!state.session.current) co_return Status{};
  auto handled = co_await run_route(work.session_signal, state, envelope);
  if (!handled) co_return handled;
  if (state.session.current && has_ended(*state.session.current)) teardown_session(state);
  co_return Status{};
}

asio::awaitable<bool> handle_signaling_event(ServiceState& state, const ServiceWork& work,
                                             std::optional<SignalingEvent> event) {
  if (!event) co_return false;
  if (auto* registered = std::get_if<SignalingEvent::Registered>(&event->value)) {
    on_registered(state, *registered);
  } else if (auto* message = std::get_if<SignalingEvent::Message>(&event->value)) {
    const std::string type = message->envelope.t;
    if (auto handled = co_await handle_signal_message(state, work, message->envelope); !handled) {
      // Mostly a payload that does not read, which any registered party can send at will:
      // one kind per message type (only a few types reach a handler that can fail).
      state.warnings.warn(kAgentTarget, "error procesando un mensaje", {log::field("tipo", type)},
                          {log::field("error", handled.error().to_string())});
    }
  } else {
    const auto& disconnected = std::get<SignalingEvent::Disconnected>(event->value);
    log::info(kAgentTarget, "desconectado del signaling", {log::field("motivo", disconnected.reason)});
    co_return false;
  }
  co_return true;
}

}  // namespace quelto::agent
