#include "agent/session/admission.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>

#include "agent/capabilities.hpp"
#include "agent/session/notices.hpp"
#include "common/base64.hpp"
#include "common/log.hpp"
#include "crypto/identity.hpp"
#include "crypto/lockout.hpp"
#include "signaling/messages.hpp"
#include "signaling/util.hpp"

namespace quelto::agent::session {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "quelto_agent::session::admission";
constexpr std::uint64_t kLockoutRetryMs = 300'000;

Result<std::vector<std::string>> read_text_list(const json::Node* node, std::string_view what) {
  std::vector<std::string> out;
  // Only an absent list is empty: `null` is not a list of capabilities.
  if (node == nullptr) return out;
  if (!node->is_array()) return fail(json::invalid_type(*node, "a sequence", what));
  for (const auto& item : node->items()) {
    auto text = json::read_string(item, what);
    if (!text) return fail(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

asio::awaitable<Status> refuse(ServiceState& state, const ConnectRequest& request, const signaling::Envelope& envelope,
                               std::string_view viewer, std::string_view code, bool locked_out = false) {
  auto refusal = build_connect_rejection(request, envelope.id, viewer, code, locked_out);
  if (!refusal) co_return fail(std::move(refusal.error()));
  co_return co_await state.signaling.send(std::move(*refusal));
}

}  // namespace

Result<ConnectRequest> parse_connect_request(const json::Value& payload) {
  static constexpr std::array<std::string_view, 6> kNames = {"session_id", "viewer_public_key", "viewer_name",
                                                             "mode",       "one_time_code",     "capabilities"};
  const json::Node node = json::from_value(payload);
  // A request is an object; the reader's array form of records does not apply to it.
  if (!node.is_object()) return fail(json::invalid_type(node, "struct ConnectRequest", ""));
  auto record = json::Record::read(node, kNames);
  if (!record) return fail(std::move(record.error()));
  ConnectRequest request;
  auto take = [](auto& target, auto result) -> Status {
    if (!result) return fail(std::move(result.error()));
    target = std::move(*result);
    return {};
  };
  Status read = take(request.session_id, record->string(0));
  if (read) read = take(request.viewer_public_key, record->string(1));
  if (read) read = take(request.viewer_name, record->string(2));
  if (read) read = take(request.mode, record->string(3));
  if (read) read = take(request.one_time_code, record->opt_string(4));
  if (read) read = take(request.capabilities, read_text_list(record->get(5), record->name(5)));
  if (!read) return fail(std::move(read.error()));
  return request;
}

std::vector<std::string> retain_supported(std::span<const std::string> supported,
                                          std::span<const std::string> requested) {
  std::vector<std::string> out;
  for (const auto& entry : supported) {
    if (std::ranges::find(requested, entry) != requested.end()) out.push_back(entry);
  }
  return out;
}

Result<signaling::Envelope> build_connect_rejection(const ConnectRequest& request, std::string_view request_id,
                                                    std::string_view viewer_id, std::string_view code,
                                                    bool locked_out) {
  signaling::ConnectResponse response;
  response.session_id = request.session_id;
  response.accepted = false;
  response.reason = std::string(code);
  if (locked_out) response.retry_after_ms = kLockoutRetryMs;
  auto envelope = signaling::connect_response_envelope(std::move(response));
  if (!envelope) return fail(std::move(envelope.error()));
  return std::move(*envelope).with_re(request_id).with_to(viewer_id);
}

asio::awaitable<Status> handle_connect_request(ServiceState& state, const SessionRuntime& runtime,
                                               const signaling::Envelope& envelope) {
  auto request = parse_connect_request(envelope.d);
  if (!request) co_return fail(std::move(request.error()));
  // Replies go to the sender as the server wrote it; the lockout and the trust tokens know
  // the viewer by its key, which every spelling of its device ID shares.
  const std::string viewer = envelope.from.value_or("");
  const auto key = crypto::viewer_key(envelope.from);
  if (!key) {
    // Each such text would be a viewer of its own, with a count that no lock reaches: it is
    // refused before the lockout, and a flood of them is summed up in the log.
    state.warnings.warn(kTarget, "pedido de conexión de un remitente que no es un device ID", {},
                        {log::field("remitente", viewer)});
    co_return co_await refuse(state, *request, envelope, viewer, "BAD_REQUEST");
  }
  log::info(kTarget, "pedido de conexión",
            {log::field("session", request->session_id), log::field("visor", signaling::format_device_id(*key)),
             log::field("nombre", request->viewer_name), log::field("modo", request->mode)});

  if (crypto::is_locked_out(state.lockout, *key, signaling::unix_time_ms(*runtime.wall))) {
    state.warnings.warn(kTarget, "bloqueado por intentos fallidos", {log::field("visor", *key)});
    co_return co_await refuse(state, *request, envelope, viewer, "LOCKED_OUT", true);
  }
  if (state.session.current) co_return co_await refuse(state, *request, envelope, viewer, "PEER_BUSY");
  const auto mode = crypto::parse_access_mode(request->mode);
  if (!mode) co_return co_await refuse(state, *request, envelope, viewer, "BAD_REQUEST");
  const std::int64_t now_ms = signaling::unix_time_ms(*runtime.wall);
  // One-time codes are issued by another process and reach this one through the codes file.
  if (*mode == crypto::AccessMode::one_time) crypto::sync_one_time_codes(state.credentials, now_ms);
  if (crypto::verifier_for_kind(state.credentials, crypto::credential_kind_for(*mode), now_ms) == nullptr) {
    log::info(kTarget, "modo de acceso no disponible", {log::field("modo", crypto::access_mode_log_name(*mode))});
    co_return co_await refuse(state, *request, envelope, viewer, "FORBIDDEN");
  }
  if (!state.identity_store.device_id) co_return co_await refuse(state, *request, envelope, viewer, "INTERNAL");

  const auto capabilities = retain_supported(supported_capabilities(), request->capabilities);
  auto [notices, notice_receiver] =
      signaling::make_queue<SessionNotice>(co_await asio::this_coro::executor, kNoticeCapacity);
  SessionRequest session_request{request->session_id, viewer, *key, *state.identity_store.device_id,
                                 request->viewer_name, state.ice_servers, capabilities, state.data_dir,
                                 std::move(notices), state.identity_store.identity,
                                 crypto::remaining_attempts(state.lockout, *key), *mode};
  auto started = co_await start_session(std::move(session_request), runtime);
  if (!started) co_return fail(std::move(started.error()).context("iniciando la sesión"));
  Session& session = *started->session;

  signaling::ConnectResponse response;
  response.session_id = request->session_id;
  response.accepted = true;
  response.host_public_key = base64::encode(state.identity_store.identity.public_key());
  response.capabilities = capabilities;
  auto accepted = signaling::connect_response_envelope(std::move(response));
  if (!accepted) co_return fail(std::move(accepted.error()));
  signaling::Envelope acceptance = std::move(*accepted).with_re(envelope.id).with_to(viewer);
  if (auto sent = co_await state.signaling.send(std::move(acceptance)); !sent) {
    co_return fail(std::move(sent.error()));
  }

  auto offer = co_await create_local_offer(session);
  if (!offer) co_return fail(std::move(offer.error()).context("mandando la oferta"));
  session.first_local_sdp = offer->sdp;
  SessionContext context{runtime, state.signaling, state.credentials, state.lockout};
  SessionNotice offer_notice{SessionNotice::Signal{signaling::offer_envelope(std::move(*offer)).with_to(session.viewer_device_id)}};
  co_await deliver_notice(context, &session, std::move(offer_notice));

  state.session.current = std::move(started->session);
  state.session.rtc_events = std::move(started->queues.rtc_events);
  state.session.notices = std::move(notice_receiver);
  state.session.terminal_output = std::move(started->queues.terminal_output);
  state.session.tunnel_data = std::move(started->queues.tunnel_data);
  co_return Status{};
}

}  // namespace quelto::agent::session
