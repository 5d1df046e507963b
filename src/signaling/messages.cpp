#include "signaling/messages.hpp"

#include <array>
#include <utility>

namespace quelto::signaling {

namespace {

// Unwraps a Result into `target`, returning its error from the enclosing function.
#define QUELTO_TRY_ASSIGN(target, expr)          \
  do {                                           \
    auto _r = (expr);                            \
    if (!_r) return fail(std::move(_r).error()); \
    (target) = std::move(*_r);                   \
  } while (false)

Result<std::vector<std::string>> read_string_list(const json::Node& node, std::string_view what) {
  if (!node.is_array()) return fail(json::invalid_type(node, "a sequence", what));
  std::vector<std::string> out;
  out.reserve(node.size());
  for (const auto& item : node.items()) {
    auto s = json::read_string(item, what);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::vector<std::uint16_t>> read_u16_list(const json::Node& node, std::string_view what) {
  if (!node.is_array()) return fail(json::invalid_type(node, "a sequence", what));
  std::vector<std::uint16_t> out;
  out.reserve(node.size());
  for (const auto& item : node.items()) {
    auto v = json::read_int<std::uint16_t>(item, what);
    if (!v) return fail(v.error());
    out.push_back(*v);
  }
  return out;
}

Result<IceServer> read_ice_server(const json::Node& node) {
  static constexpr std::array<std::string_view, 4> kNames = {"urls", "username", "credential", "expires_at"};
  auto r = json::Record::read(node, kNames);
  if (!r) return fail(r.error());
  IceServer s;
  auto urls = r->required(0);
  if (!urls) return fail(urls.error());
  QUELTO_TRY_ASSIGN(s.urls, read_string_list(**urls, "urls"));
  QUELTO_TRY_ASSIGN(s.username, r->opt_string(1));
  QUELTO_TRY_ASSIGN(s.credential, r->opt_string(2));
  QUELTO_TRY_ASSIGN(s.expires_at, r->opt_integer<std::int64_t>(3));
  return s;
}

Result<std::vector<IceServer>> read_ice_servers(const json::Node& node) {
  if (!node.is_array()) return fail(json::invalid_type(node, "a sequence", "ice_servers"));
  std::vector<IceServer> out;
  out.reserve(node.size());
  for (const auto& item : node.items()) {
    auto s = read_ice_server(item);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

json::Value text_array(std::span<const std::string> texts) {
  json::Value out = json::Value::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

}  // namespace

Result<ServerHello> parse_server_hello(const json::Value& payload) {
  static constexpr std::array<std::string_view, 6> kNames = {"server_version", "protocol_versions", "nonce",
                                                             "keepalive_secs", "ice_servers",       "server_time"};
  const json::Node node = json::from_value(payload);
  auto r = json::Record::read(node, kNames);
  if (!r) return fail(r.error());
  ServerHello h;
  QUELTO_TRY_ASSIGN(h.server_version, r->string(0));
  auto versions = r->required(1);
  if (!versions) return fail(versions.error());
  QUELTO_TRY_ASSIGN(h.protocol_versions, read_u16_list(**versions, "protocol_versions"));
  QUELTO_TRY_ASSIGN(h.nonce, r->string(2));
  QUELTO_TRY_ASSIGN(h.keepalive_secs, r->integer<std::uint32_t>(3));
  if (const json::Node* ice = r->get(4)) QUELTO_TRY_ASSIGN(h.ice_servers, read_ice_servers(*ice));
  QUELTO_TRY_ASSIGN(h.server_time, r->integer<std::int64_t>(5));
  return h;
}

Result<std::vector<IceServer>> parse_ice_servers(const json::Value& list) {
  return read_ice_servers(json::from_value(list));
}

Result<RegisterOk> parse_register_ok(const json::Value& payload) {
  static constexpr std::array<std::string_view, 3> kNames = {"device_id", "assigned", "session_ttl_secs"};
  const json::Node node = json::from_value(payload);
  auto r = json::Record::read(node, kNames);
  if (!r) return fail(r.error());
  RegisterOk ok;
  QUELTO_TRY_ASSIGN(ok.device_id, r->string(0));
  if (r->get(1) != nullptr) QUELTO_TRY_ASSIGN(ok.assigned, r->boolean(1));
  if (r->get(2) != nullptr) QUELTO_TRY_ASSIGN(ok.session_ttl_secs, r->integer<std::uint32_t>(2));
  return ok;
}

Result<ErrorPayload> parse_error_payload(const json::Value& payload) {
  static constexpr std::array<std::string_view, 3> kNames = {"code", "message", "ref_id"};
  const json::Node node = json::from_value(payload);
  auto r = json::Record::read(node, kNames);
  if (!r) return fail(r.error());
  ErrorPayload e;
  QUELTO_TRY_ASSIGN(e.code, r->string(0));
  QUELTO_TRY_ASSIGN(e.message, r->string(1));
  QUELTO_TRY_ASSIGN(e.ref_id, r->opt_string(2));
  return e;
}

Result<Sdp> parse_sdp(const json::Value& payload) {
  static constexpr std::array<std::string_view, 2> kNames = {"session_id", "sdp"};
  const json::Node node = json::from_value(payload);
  auto r = json::Record::read(node, kNames);
  if (!r) return fail(r.error());
  Sdp s;
  QUELTO_TRY_ASSIGN(s.session_id, r->string(0));
  QUELTO_TRY_ASSIGN(s.sdp, r->string(1));
  return s;
}

Result<IceCandidate> parse_ice_candidate(const json::Value& payload) {
  static constexpr std::array<std::string_view, 4> kNames = {"session_id", "candidate", "sdp_mid", "sdp_mline_index"};
  const json::Node node = json::from_value(payload);
  auto r = json::Record::read(node, kNames);
  if (!r) return fail(r.error());
  IceCandidate c;
  QUELTO_TRY_ASSIGN(c.session_id, r->string(0));
  QUELTO_TRY_ASSIGN(c.candidate, r->string(1));
  QUELTO_TRY_ASSIGN(c.sdp_mid, r->opt_string(2));
  QUELTO_TRY_ASSIGN(c.sdp_mline_index, r->opt_integer<std::uint32_t>(3));
  return c;
}

#undef QUELTO_TRY_ASSIGN

void insert_capabilities(json::Value& object, std::span<const std::string> capabilities) {
  object["capabilities"] = text_array(capabilities);
}

Result<Envelope> register_envelope(Register p) {
  json::Value d = json::Value::object();
  d["role"] = std::move(p.role);
  d["protocol_version"] = p.protocol_version;
  d["public_key"] = std::move(p.public_key);
  if (p.device_id) d["device_id"] = std::move(*p.device_id);
  d["signature"] = std::move(p.signature);
  d["name"] = std::move(p.name);
  d["platform"] = std::move(p.platform);
  d["app_version"] = std::move(p.app_version);
  insert_capabilities(d, p.capabilities);
  return make_envelope("register", std::move(d));
}

Result<Envelope> connect_response_envelope(ConnectResponse p) {
  json::Value d = json::Value::object();
  d["session_id"] = std::move(p.session_id);
  d["accepted"] = p.accepted;
  if (p.reason) d["reason"] = std::move(*p.reason);
  if (p.host_public_key) d["host_public_key"] = std::move(*p.host_public_key);
  if (!p.capabilities.empty()) insert_capabilities(d, p.capabilities);
  if (p.retry_after_ms) d["retry_after_ms"] = *p.retry_after_ms;
  return make_envelope("connect_response", std::move(d));
}

Envelope offer_envelope(Sdp p) {
  json::Value d = json::Value::object();
  d["session_id"] = std::move(p.session_id);
  d["sdp"] = std::move(p.sdp);
  return make_envelope("offer", std::move(d));
}

json::Value ice_candidate_payload(const IceCandidate& c) {
  json::Value d = json::Value::object();
  d["session_id"] = c.session_id;
  d["candidate"] = c.candidate;
  if (c.sdp_mid) d["sdp_mid"] = *c.sdp_mid;
  if (c.sdp_mline_index) d["sdp_mline_index"] = *c.sdp_mline_index;
  return d;
}

Envelope ice_candidate_envelope(IceCandidate c) { return make_envelope("ice_candidate", ice_candidate_payload(c)); }

}  // namespace quelto::signaling
