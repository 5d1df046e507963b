#include "signaling/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "common/base64.hpp"
#include "common/log.hpp"
#include "signaling/connection.hpp"
#include "signaling/util.hpp"
#include "signaling/websocket.hpp"

namespace quelto::signaling {

namespace asio = boost::asio;

std::pair<EventSender, EventReceiver> make_event_queue(const asio::any_io_executor& executor) {
  return make_queue<SignalingEvent>(executor, kEventQueueCapacity);
}

std::uint32_t keepalive_interval_secs(std::uint32_t keepalive_secs) {
  return std::clamp(keepalive_secs, kMinKeepaliveSecs, kMaxKeepaliveSecs);
}

Error signaling_closed_error() { return Error("la conexión de signaling se cerró"); }

SignalingClient::SignalingClient(QueueSender<Envelope> outgoing, std::shared_ptr<detail::TaskControl> task)
    : outgoing_(std::move(outgoing)), task_(std::move(task)) {}

SignalingClient::SignalingClient(SignalingClient&&) noexcept = default;

SignalingClient& SignalingClient::operator=(SignalingClient&& other) noexcept {
  if (this != &other) {
    abort();
    outgoing_ = std::move(other.outgoing_);
    task_ = std::move(other.task_);
  }
  return *this;
}

SignalingClient::~SignalingClient() { abort(); }

asio::awaitable<Status> SignalingClient::send(Envelope envelope) const {
  // Awaited outside the condition: GCC 12 miscompiles a co_await in an if condition
  // whose branch co_returns.
  const bool queued = co_await outgoing_.send(std::move(envelope));
  if (!queued) co_return fail(signaling_closed_error());
  co_return Status{};
}

void SignalingClient::abort() {
  if (task_) task_->abort();
}

namespace {

// The next envelope while registering: binary messages and control frames are passed
// over; the whole wait is bounded, and so is a text, by the limit of every later read.
asio::awaitable<Result<Envelope>> recv_envelope(detail::WebSocket& ws, std::chrono::milliseconds timeout,
                                                std::string_view awaited) {
  using Kind = detail::Incoming::Kind;
  ws.expire_after(timeout);
  for (;;) {
    detail::Incoming in = co_await ws.read(kMaxIncomingMessageBytes);
    switch (in.kind) {
      case Kind::text:
        if (in.oversize) co_return fail(fmt::format("mensaje por encima del tope: {} bytes", in.bytes));
        co_return parse_envelope(in.text);
      case Kind::binary: continue;
      case Kind::closed: co_return fail("el servidor cerró la conexión");
      case Kind::ended: co_return fail("la conexión terminó");
      case Kind::timed_out: co_return fail(fmt::format("se agotó el tiempo de espera de {}", awaited));
      case Kind::failed: co_return fail(fmt::format("error leyendo: {}", in.error));
    }
  }
}

Result<ServerHello> read_server_hello(const Envelope& envelope) {
  if (envelope.t != "server_hello") return fail(fmt::format("se esperaba server_hello, llegó {}", envelope.t));
  auto hello = parse_server_hello(envelope.d);
  if (!hello) return hello;
  if (std::ranges::find(hello->protocol_versions, kProtocolVersion) == hello->protocol_versions.end())
    return fail(fmt::format("el servidor no habla la versión {}: soporta [{}]", kProtocolVersion,
                            fmt::join(hello->protocol_versions, ", ")));
  return hello;
}

// Nine ASCII digits and nothing else: the ID is saved, printed and logged as it came.
bool is_device_id(std::string_view text) {
  return text.size() == 9 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

Result<RegisterOk> read_verdict(const Envelope& envelope) {
  if (envelope.t == "register_ok") {
    auto accepted = parse_register_ok(envelope.d);
    if (accepted && !is_device_id(accepted->device_id))
      return fail("el servidor asignó un device ID que no es de nueve dígitos");
    return accepted;
  }
  if (envelope.t == "error") {
    auto refusal = parse_error_payload(envelope.d);
    if (!refusal) return fail(std::move(refusal).error());
    return fail(fmt::format("el servidor rechazó el registro: {} — {}", refusal->code, refusal->message));
  }
  return fail(fmt::format("se esperaba register_ok, llegó {}", envelope.t));
}

Result<Envelope> build_register(SignalingConfig& config, const crypto::DeviceIdentity& identity,
                                std::optional<std::string> device_id, const std::string& nonce_text) {
  auto nonce = base64::decode(nonce_text);
  if (!nonce) return fail(Error("base64 inválido").context("el nonce del server_hello no es base64 válido"));
  const crypto::Signature signature = identity.sign_with_domain(kRegisterLabel, *nonce);
  Register payload;
  payload.role = std::move(config.role);
  payload.protocol_version = kProtocolVersion;
  payload.public_key = base64::encode(identity.public_key());
  payload.device_id = std::move(device_id);
  payload.signature = base64::encode(signature);
  payload.name = std::move(config.name);
  payload.platform = "windows";
  payload.app_version = std::move(config.app_version);
  payload.capabilities = std::move(config.capabilities);
  return register_envelope(std::move(payload));
}

// The registration, run on the connection's strand like every other operation of it.
asio::awaitable<Result<SignalingClient>> register_on(asio::any_io_executor strand, SignalingConfig config,
                                                     const crypto::DeviceIdentity& identity,
                                                     std::optional<std::string> device_id, EventSender events,
                                                     ConnectOptions options) {
  log::info(kClientTarget, "conectando al signaling", {log::field("url", config.url)});
  const auto connecting = fmt::format("conectando a {}", config.url);
  auto url = detail::parse_ws_url(config.url);
  if (!url) co_return fail(std::move(url).error().context(connecting));
  auto opened = co_await detail::open_websocket(std::move(strand), *url, options.trust, options.step_timeout);
  if (!opened) co_return fail(std::move(opened).error().context(connecting));
  std::unique_ptr<detail::WebSocket> ws = std::move(*opened);

  auto first = co_await recv_envelope(*ws, options.step_timeout, "server_hello");
  if (!first) co_return fail(std::move(first).error());
  auto hello = read_server_hello(*first);
  if (!hello) co_return fail(std::move(hello).error());

  auto register_message = build_register(config, identity, std::move(device_id), hello->nonce);
  if (!register_message) co_return fail(std::move(register_message).error());
  ws->expire_after(options.step_timeout);
  if (auto sent = co_await detail::write_envelope(*ws, std::move(*register_message)); !sent)
    co_return fail(std::move(sent).error());

  auto reply = co_await recv_envelope(*ws, options.step_timeout, "register_ok");
  if (!reply) co_return fail(std::move(reply).error());
  auto accepted = read_verdict(*reply);
  if (!accepted) co_return fail(std::move(accepted).error());
  ws->expire_never();

  log::info(kClientTarget, "registrado",
            {log::field("device_id", format_device_id(accepted->device_id)), log::field("asignado", accepted->assigned)});
  // A receiver already gone is no reason to fail: the task finds out on its first post.
  // (Events are named before co_await: GCC 12 mishandles such temporaries in coroutines.)
  SignalingEvent registered{
      SignalingEvent::Registered{accepted->device_id, std::move(hello->ice_servers), accepted->assigned}};
  co_await events.send(std::move(registered));

  auto [outgoing, outgoing_receiver] = make_queue<Envelope>(ws->executor(), kOutgoingQueueCapacity);
  const auto ping_period = keepalive_interval_secs(hello->keepalive_secs) * options.keepalive_unit;
  auto task = detail::start_connection_task(std::move(ws), std::move(outgoing_receiver), std::move(events), ping_period);
  co_return SignalingClient(std::move(outgoing), std::move(task));
}

// co_spawn needs a default-constructible result.
asio::awaitable<std::optional<Result<SignalingClient>>> optional_result(asio::awaitable<Result<SignalingClient>> steps) {
  auto result = co_await std::move(steps);
  co_return std::optional<Result<SignalingClient>>(std::move(result));
}

}  // namespace

asio::awaitable<Result<SignalingClient>> connect_and_register(SignalingConfig config,
                                                              const crypto::DeviceIdentity& identity,
                                                              std::optional<std::string> device_id,
                                                              EventSender events, ConnectOptions options) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto steps = optional_result(
      register_on(strand, std::move(config), identity, std::move(device_id), std::move(events), std::move(options)));
  auto outcome = co_await asio::co_spawn(strand, std::move(steps), asio::use_awaitable);
  co_return std::move(*outcome);
}

}  // namespace quelto::signaling
