#include "agent/session/bulk.hpp"

#include <fmt/format.h>

#include "agent/session/files.hpp"
#include "common/base64.hpp"
#include "common/log.hpp"

namespace quelto::agent::session {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quelto_agent::session::runner";
constexpr std::string_view kForwardTarget = "quelto_agent::service";
constexpr int kMaxJsonDepth = 128;

// `{"d":` `,"id":"m_0123456789"` `,"t":` `,"ts":` up to 20 digits `,"v":1}` around the
// payload and the quoted type.
constexpr std::size_t kEnvelopeOverhead = 5 + 20 + 5 + 6 + 20 + 7;

const json::Node kNull;

const json::Node& member(const json::Node& object, std::string_view key) {
  if (!object.is_object()) return kNull;
  const json::Node* n = object.find(key);
  return n != nullptr ? *n : kNull;
}

std::string text_member(const json::Node& object, std::string_view key) {
  const json::Node& n = member(object, key);
  return n.is_string() ? n.string() : std::string();
}

bool is_true(const json::Node& n) { return n.kind() == json::Node::Kind::boolean && n.boolean(); }

std::uint64_t stream_id_of(const json::Node& d) {
  const json::Node& n = member(d, "stream_id");
  if (n.kind() == json::Node::Kind::uint64) return n.uint_value();
  if (n.kind() == json::Node::Kind::int64 && n.int_value() >= 0) return static_cast<std::uint64_t>(n.int_value());
  return 0;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

BulkMessage file_cancel(std::string_view transfer_id, std::string_view reason) {
  return {"file.cancel", {{"reason", reason}, {"transfer_id", transfer_id}}};
}

Error too_large(std::size_t size, std::size_t limit) {
  return Error(fmt::format("el mensaje supera el tamaño que acepta el visor ({} bytes, el límite es {})", size, limit));
}

// Sends one item, unless it would exceed what the viewer takes.
asio::awaitable<Status> send_checked(BulkSession& session, BulkItem item) {
  const std::size_t size = sealed_size_bound(item);
  if (size > session.max_message_size()) co_return fail(too_large(size, session.max_message_size()));
  co_return co_await session.send_bulk(std::move(item));
}

asio::awaitable<Status> send_message(BulkSession& session, BulkMessage message) {
  co_return co_await send_checked(session, BulkItem::message(std::move(message)));
}

bool fits(BulkSession& session, const BulkMessage& message) {
  return sealed_size_bound(BulkItem::message(message)) <= session.max_message_size();
}

// Tells the viewer a transfer cannot go on, after the error has been logged.
asio::awaitable<Status> report_cut_transfer(BulkSession& session, std::string_view transfer_id, const Error& error) {
  log::warn(kTarget, "transferencia cortada",
            {log::field("transfer", transfer_id), log::field("error", error.to_string())});
  co_return co_await send_message(session, file_cancel(transfer_id, error.outermost()));
}

// Sends the items of an outgoing transfer. When one cannot be sent, nothing after it
// goes: the transfer is dropped and the viewer told, so no chunk is left counted but unsent.
asio::awaitable<Status> send_transfer_items(BulkSession& session, const std::string& transfer_id,
                                            std::vector<BulkItem> items) {
  for (auto& item : items) {
    auto sent = co_await send_checked(session, std::move(item));
    if (sent) continue;
    session.file_transfers().cancel_outgoing(transfer_id);
    log::warn(kTarget, "transferencia cortada",
              {log::field("transfer", transfer_id), log::field("error", sent.error().to_string())});
    (void)co_await send_message(session, file_cancel(transfer_id, sent.error().outermost()));
    co_return sent;
  }
  co_return Status{};
}

asio::awaitable<Status> serve_outgoing(BulkSession& session, const std::string& transfer_id,
                                       Result<std::vector<BulkItem>> items) {
  if (!items) co_return co_await report_cut_transfer(session, transfer_id, items.error());
  co_return co_await send_transfer_items(session, transfer_id, std::move(*items));
}

// ---------------------------------------------------------------- binary messages

asio::awaitable<Status> handle_tunnel_data(BulkSession& session, const json::Node& d, std::span<const std::uint8_t> raw) {
  if (!session.authenticated() || !session.may_tunnel()) co_return Status{};
  auto reply = co_await session.tunnels().deliver_tunnel_data(text_member(d, "tunnel_id"), stream_id_of(d),
                                                              std::vector<std::uint8_t>(raw.begin(), raw.end()));
  if (!reply) co_return Status{};
  co_return co_await send_checked(session, std::move(*reply));
}

asio::awaitable<Status> handle_file_chunk(BulkSession& session, const json::Node& d, std::span<const std::uint8_t> raw) {
  const std::string transfer_id = text_member(d, "transfer_id");
  auto ack = session.file_transfers().receive_file_chunk(transfer_id, raw);
  if (!ack) co_return co_await report_cut_transfer(session, transfer_id, ack.error());
  if (!*ack) co_return Status{};
  co_return co_await send_message(session, std::move(**ack));
}

asio::awaitable<Status> handle_binary(BulkSession& session, std::span<const std::uint8_t> payload) {
  const auto parts = crypto::split_binary_message(payload);
  if (!parts) co_return Status{};
  auto header = json::parse(parts->header, {.max_depth = kMaxJsonDepth});
  if (!header) co_return fail(header.error());
  const std::string type = text_member(*header, "t");
  const json::Node& d = member(*header, "d");
  if (type == "tunnel.data") co_return co_await handle_tunnel_data(session, d, parts->raw);
  if (type == "file.chunk") co_return co_await handle_file_chunk(session, d, parts->raw);
  co_return Status{};
}

// ---------------------------------------------------------------- JSON messages

asio::awaitable<Status> handle_file_offer(BulkSession& session, const json::Node& d) {
  auto offer = read_file_offer(d);
  if (!offer) co_return fail(file_offer_error(offer.error()));
  co_return co_await send_message(session, session.file_transfers().accept_file_offer(*offer));
}

asio::awaitable<Status> handle_file_complete(BulkSession& session, const std::string& id, const json::Node& d) {
  FileTransfers& transfers = session.file_transfers();
  if (transfers.has_incoming(id)) co_return co_await send_message(session, transfers.finish_incoming_file(id));
  if (is_true(member(d, "ok"))) log::info(kTarget, "el visor confirmó el archivo que le mandamos", {log::field("transfer", id)});
  co_return Status{};
}

asio::awaitable<Status> handle_file_request(BulkSession& session, const std::string& id, const json::Node& d) {
  const std::string path = text_member(d, "path");
  auto offer = co_await session.file_transfers().offer_local_file(id, path);
  if (offer && !fits(session, *offer)) {
    session.file_transfers().cancel_outgoing(id);
    offer = fail(too_large(sealed_size_bound(BulkItem::message(*offer)), session.max_message_size()));
  }
  if (!offer) {
    log::warn(kTarget, "no se pudo ofrecer el archivo",
              {log::field("ruta", path), log::field("error", offer.error().to_string())});
    co_return co_await send_message(session, file_cancel(id, offer.error().outermost()));
  }
  co_return co_await send_message(session, std::move(*offer));
}

asio::awaitable<Status> handle_file_accept(BulkSession& session, const std::string& id, const json::Node& d) {
  if (!is_true(member(d, "accepted"))) {
    session.file_transfers().cancel_transfer(id);
    co_return Status{};
  }
  co_return co_await serve_outgoing(session, id, co_await session.file_transfers().pump_outgoing_file(id));
}

asio::awaitable<Status> handle_file_list(BulkSession& session, const json::Node& d) {
  const std::string path = text_member(d, "path");
  BulkMessage listing{"file.listing", list_directory(path)};
  if (!fits(session, listing)) {
    log::warn(kTarget, "el listado no cabe en un mensaje del visor", {log::field("ruta", path)});
    listing.payload = json::Value{{"entries", json::Value::array()}, {"path", path}};
  }
  co_return co_await send_message(session, std::move(listing));
}

asio::awaitable<Status> handle_tunnel_open(BulkSession& session, const std::string& id, const json::Node& d) {
  if (!session.authenticated() || !session.may_tunnel()) {
    log::warn(kTarget, "túnel rechazado: la sesión no tiene el permiso", {log::field("session", session.id())});
    co_return co_await send_message(session, tunnel_refused(id, "esta sesión no tiene permiso para abrir túneles"));
  }
  auto target = read_tunnel_target(d);
  if (!target) co_return co_await send_message(session, tunnel_refused(id, target.error().outermost()));
  co_return co_await send_message(session, session.tunnels().register_tunnel(id, std::move(*target)));
}

asio::awaitable<Status> handle_json(BulkSession& session, std::span<const std::uint8_t> payload) {
  auto root = json::parse(as_text(payload), {.max_depth = kMaxJsonDepth});
  if (!root) co_return fail(root.error());
  const std::string type = text_member(*root, "t");
  const json::Node& d = member(*root, "d");
  const std::string id = bulk_message_id(d);
  FileTransfers& transfers = session.file_transfers();

  if (type == "file.offer") co_return co_await handle_file_offer(session, d);
  if (type == "file.complete") co_return co_await handle_file_complete(session, id, d);
  if (type == "file.cancel") {
    log::info(kTarget, "el otro lado canceló la transferencia", {log::field("transfer", id)});
    transfers.cancel_transfer(id);
    co_return Status{};
  }
  if (type == "file.request") co_return co_await handle_file_request(session, id, d);
  if (type == "file.accept") co_return co_await handle_file_accept(session, id, d);
  if (type == "file.ack") co_return co_await serve_outgoing(session, id, co_await transfers.handle_file_ack(id));
  if (type == "file.list") co_return co_await handle_file_list(session, d);
  if (type == "tunnel.open") co_return co_await handle_tunnel_open(session, id, d);
  if (type == "tunnel.close") {
    session.tunnels().close_tunnel(id);
    co_return Status{};
  }
  log::debug(kTarget, "mensaje de bulk ignorado", {log::field("tipo", type)});
  co_return Status{};
}

}  // namespace

std::string bulk_message_id(const json::Node& d) {
  if (const json::Node& t = member(d, "transfer_id"); t.is_string()) return t.string();
  return text_member(d, "tunnel_id");
}

Error file_offer_error(Error json_error) { return std::move(json_error).context("file.offer inválido"); }

std::size_t sealed_size_bound(const BulkItem& item) {
  const auto payload = json::write(item.header.payload);
  const std::size_t header = kEnvelopeOverhead + (payload ? payload->size() : 0) + json::quote(item.header.type).size();
  if (!item.is_binary()) return crypto::kFrameOverhead + header;
  return crypto::kFrameOverhead + 2 + header + item.bytes->size();
}

asio::awaitable<Status> handle_bulk_frame(BulkSession& session, std::span<const std::uint8_t> frame) {
  if (!session.authenticated() || !session.may_transfer_files()) {
    log::warn(kTarget, "archivo descartado: la sesión no tiene el permiso", {log::field("session", session.id())});
    co_return Status{};
  }
  auto opened = session.open_bulk_frame(frame);
  if (!opened) co_return Status{};
  if (!*opened) {
    log::warn(kTarget, "frame de bulk inválido",
              {log::field("session", session.id()), log::field("error", opened->error().display())});
    co_await session.end_session_failed("frame de bulk inválido");
    co_return Status{};
  }
  const OpenedBulkFrame& plain = **opened;
  if (plain.kind == static_cast<std::uint8_t>(crypto::PayloadKind::binary)) co_return co_await handle_binary(session, plain.payload);
  co_return co_await handle_json(session, plain.payload);
}

asio::awaitable<void> forward_terminal_output(BulkSession& session, TerminalOutput item) {
  if (!session.terminals().take_output(item)) co_return;
  BulkMessage message;
  if (item.kind == TerminalOutput::Kind::data) {
    message = {"term.data", {{"data", base64::encode(item.data)}, {"term_id", item.term_id}}};
  } else {
    json::Value code = item.exit_code ? json::Value(static_cast<std::int32_t>(*item.exit_code)) : json::Value(nullptr);
    message = {"term.close", {{"exit_code", std::move(code)}, {"term_id", item.term_id}}};
  }
  if (auto sent = co_await session.send_control(std::move(message)); !sent) {
    log::warn(kForwardTarget, "no se pudo mandar la salida de la terminal", {log::field("error", sent.error().to_string())});
  }
}

asio::awaitable<void> forward_tunnel_chunk(BulkSession& session, TunnelChunk chunk) {
  auto item = BulkItem::binary(tunnel_data_header(chunk.tunnel_id, chunk.stream_id), std::move(chunk.data));
  if (auto sent = co_await send_checked(session, std::move(item)); !sent) {
    log::debug(kForwardTarget, "no se pudo mandar datos del túnel", {log::field("error", sent.error().to_string())});
  }
}

}  // namespace quelto::agent::session
