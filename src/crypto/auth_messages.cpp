#include "crypto/auth_messages.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <iterator>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "crypto/frame.hpp"
#include "crypto/wire_bytes.hpp"

namespace quelto::crypto {

namespace {

constexpr std::string_view kTags[] = {"auth.challenge", "auth.proof", "auth.ok", "auth.failed"};

// ---- reading ----

// Object members by name, or an array of exactly the declared members in order.
Result<json::Record> read_record(const json::Node& node, std::span<const std::string_view> names) {
  auto record = json::Record::read(node, names);
  if (record && record->from_array() && record->array_size() != names.size())
    return quelto::fail(fmt::format("invalid length {}, expected {} elements", record->array_size(), names.size()));
  return record;
}

#define QUELTO_TRY(var, expr)                                 \
  auto var = (expr);                                          \
  if (!var) return quelto::fail(std::move(var.error()))

Status read_bytes(const json::Record& record, std::size_t i, std::span<std::uint8_t> out) {
  QUELTO_TRY(node, record.required(i));
  return detail::read_fixed_bytes(**node, record.name(i), out);
}

// A kind is its text, or an object holding only that text as a key with a null value.
Result<CredentialKind> read_kind(const json::Node& node) {
  if (node.is_object() && node.size() == 1 && node.items()[0].is_null()) {
    if (auto kind = parse_credential_kind(node.keys()[0])) return *kind;
  }
  if (node.is_string()) {
    if (auto kind = parse_credential_kind(node.string())) return *kind;
    return quelto::fail(fmt::format("unknown variant `{}`, expected one of `session_password`, `unattended`, "
                                    "`one_time_code` (field `kind`)",
                                    node.string()));
  }
  return quelto::fail(json::invalid_type(node, "a credential kind", "kind"));
}

Result<KdfParams> read_params(const json::Node& node) {
  static constexpr std::string_view kNames[] = {"m_cost", "t_cost", "p_cost"};
  QUELTO_TRY(record, read_record(node, kNames));
  KdfParams params;
  QUELTO_TRY(m, record->integer<std::uint32_t>(0));
  QUELTO_TRY(t, record->integer<std::uint32_t>(1));
  QUELTO_TRY(p, record->integer<std::uint32_t>(2));
  params.m_cost = *m;
  params.t_cost = *t;
  params.p_cost = *p;
  return params;
}

Result<AuthChallenge> read_challenge(const json::Node& node) {
  static constexpr std::string_view kNames[] = {"method", "kind", "salt", "params", "nonce"};
  QUELTO_TRY(record, read_record(node, kNames));
  AuthChallenge challenge;
  QUELTO_TRY(method, record->string(0));
  challenge.method = std::move(*method);
  QUELTO_TRY(kind_node, record->required(1));
  QUELTO_TRY(kind, read_kind(**kind_node));
  challenge.kind = *kind;
  if (auto s = read_bytes(*record, 2, challenge.salt); !s) return quelto::fail(std::move(s.error()));
  QUELTO_TRY(params_node, record->required(3));
  QUELTO_TRY(params, read_params(**params_node));
  challenge.params = *params;
  if (auto s = read_bytes(*record, 4, challenge.nonce); !s) return quelto::fail(std::move(s.error()));
  return challenge;
}

Result<AuthProof> read_proof(const json::Node& node) {
  static constexpr std::string_view kNames[] = {"proof"};
  QUELTO_TRY(record, read_record(node, kNames));
  AuthProof proof;
  if (auto s = read_bytes(*record, 0, proof.proof); !s) return quelto::fail(std::move(s.error()));
  return proof;
}

Result<PermissionsWire> read_permissions(const json::Node& node) {
  static constexpr std::string_view kNames[] = {"control", "clipboard", "file_transfer", "audio",
                                                "terminal", "tunnels", "print", "record"};
  QUELTO_TRY(record, read_record(node, kNames));
  PermissionsWire p;
  bool* const flags[] = {&p.control, &p.clipboard, &p.file_transfer, &p.audio, &p.terminal, &p.tunnels, &p.print, &p.record};
  for (std::size_t i = 0; i < std::size(flags); ++i) {
    QUELTO_TRY(flag, record->boolean(i));
    *flags[i] = *flag;
  }
  return p;
}

Result<AuthOkPayload> read_ok(const json::Node& node) {
  static constexpr std::string_view kNames[] = {"permissions", "trust_token", "trust_token_expires_at"};
  QUELTO_TRY(record, read_record(node, kNames));
  AuthOkPayload ok;
  QUELTO_TRY(permissions_node, record->required(0));
  QUELTO_TRY(permissions, read_permissions(**permissions_node));
  ok.permissions = *permissions;
  QUELTO_TRY(token, record->opt_string(1));
  ok.trust_token = std::move(*token);
  QUELTO_TRY(expires, record->opt_integer<std::int64_t>(2));
  ok.trust_token_expires_at = *expires;
  return ok;
}

Result<AuthFailedPayload> read_failed(const json::Node& node) {
  static constexpr std::string_view kNames[] = {"attempts_left", "locked_until"};
  QUELTO_TRY(record, read_record(node, kNames));
  AuthFailedPayload failed;
  QUELTO_TRY(attempts, record->integer<std::uint32_t>(0));
  failed.attempts_left = *attempts;
  QUELTO_TRY(locked, record->opt_integer<std::int64_t>(1));
  failed.locked_until = *locked;
  return failed;
}

template <class Payload>
Result<AuthMessage> read_body(const json::Node& v, const json::Node& id, const json::Node& ts, const json::Node& d,
                              Result<Payload> (*read_payload)(const json::Node&)) {
  AuthRecord<Payload> record;
  QUELTO_TRY(version, json::read_int<std::uint16_t>(v, "v"));
  QUELTO_TRY(id_text, json::read_string(id, "id"));
  QUELTO_TRY(time, json::read_int<std::int64_t>(ts, "ts"));
  QUELTO_TRY(payload, read_payload(d));
  record.v = *version;
  record.id = std::move(*id_text);
  record.ts = *time;
  record.d = std::move(*payload);
  return AuthMessage{std::move(record)};
}

// ---- writing ----

class RecordWriter {
 public:
  RecordWriter() { out_.reserve(128); }

  void open() { out_ += '{'; first_ = true; }
  void close() { out_ += '}'; first_ = false; }
  void key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }
  void string(std::string_view name, std::string_view value) {
    key(name);
    // The escaper would replace bad bytes; a text that is not UTF-8 cannot be written.
    valid_ = valid_ && text::is_utf8(value);
    out_ += json::quote(value);
  }
  template <class Number>
  void number(std::string_view name, Number value) {
    key(name);
    fmt::format_to(std::back_inserter(out_), "{}", value);
  }
  void boolean(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
  }
  void bytes(std::string_view name, std::span<const std::uint8_t> value) {
    key(name);
    out_ += '"';
    out_ += base64::encode(value);
    out_ += '"';
  }
  void version(std::uint16_t v) {
    write_version_field(out_, v, first_);
    first_ = false;
  }
  void object(std::string_view name) {
    key(name);
    open();
  }

  bool valid() const { return valid_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  bool first_ = true;
  bool valid_ = true;
};

void write_payload(RecordWriter& w, const AuthChallenge& d) {
  w.string("method", d.method);
  w.string("kind", credential_kind_text(d.kind));
  w.bytes("salt", d.salt);
  w.object("params");
  w.number("m_cost", d.params.m_cost);
  w.number("t_cost", d.params.t_cost);
  w.number("p_cost", d.params.p_cost);
  w.close();
  w.bytes("nonce", d.nonce);
}

void write_payload(RecordWriter& w, const AuthProof& d) { w.bytes("proof", d.proof); }

void write_payload(RecordWriter& w, const AuthOkPayload& d) {
  const auto& p = d.permissions;
  w.object("permissions");
  w.boolean("control", p.control);
  w.boolean("clipboard", p.clipboard);
  w.boolean("file_transfer", p.file_transfer);
  w.boolean("audio", p.audio);
  w.boolean("terminal", p.terminal);
  w.boolean("tunnels", p.tunnels);
  w.boolean("print", p.print);
  w.boolean("record", p.record);
  w.close();
  if (d.trust_token) w.string("trust_token", *d.trust_token);
  if (d.trust_token_expires_at) w.number("trust_token_expires_at", *d.trust_token_expires_at);
}

void write_payload(RecordWriter& w, const AuthFailedPayload& d) {
  w.number("attempts_left", d.attempts_left);
  if (d.locked_until) w.number("locked_until", *d.locked_until);
}

json::Value params_value(const KdfParams& params) {
  json::Value value = json::Value::object();
  value["m_cost"] = params.m_cost;
  value["t_cost"] = params.t_cost;
  value["p_cost"] = params.p_cost;
  return value;
}

}  // namespace

std::string_view AuthMessage::tag() const { return kTags[body.index()]; }

Result<AuthMessage> parse_auth_message(json::Value value) {
  const json::Node root = json::from_value(value);
  static constexpr std::string_view kNames[] = {"t", "v", "id", "ts", "d"};
  if (root.is_array() && root.size() != std::size(kNames))
    return quelto::fail(fmt::format("invalid length {}, expected {} elements", root.size(), std::size(kNames)));
  QUELTO_TRY(record, json::Record::read(root, kNames));
  const json::Node* fields[std::size(kNames)];
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    QUELTO_TRY(node, record->required(i));
    fields[i] = *node;
  }
  const json::Node& t = *fields[0];
  if (!t.is_string()) return quelto::fail(json::invalid_type(t, "a message tag", "t"));
  const auto tag = std::ranges::find(kTags, t.string());
  if (tag == std::end(kTags)) return quelto::fail(fmt::format("unknown variant `{}` (field `t`)", t.string()));
  const json::Node &v = *fields[1], &id = *fields[2], &ts = *fields[3], &d = *fields[4];
  switch (tag - std::begin(kTags)) {
    case 0: return read_body<AuthChallenge>(v, id, ts, d, read_challenge);
    case 1: return read_body<AuthProof>(v, id, ts, d, read_proof);
    case 2: return read_body<AuthOkPayload>(v, id, ts, d, read_ok);
    default: return read_body<AuthFailedPayload>(v, id, ts, d, read_failed);
  }
}

CryptoResult<std::string> write_auth_message(const AuthMessage& message) {
  RecordWriter w;
  w.open();
  w.string("t", message.tag());
  std::visit(
      [&](const auto& record) {
        w.version(record.v);
        w.string("id", record.id);
        w.number("ts", record.ts);
        w.object("d");
        write_payload(w, record.d);
        w.close();
      },
      message.body);
  w.close();
  if (!w.valid()) return fail(CryptoError::Kind::InvalidJson);
  return w.take();
}

CryptoResult<std::vector<std::uint8_t>> seal_auth_message(DirectionState& send, const AuthMessage& message) {
  auto text = write_auth_message(message);
  if (!text) return fail(text.error());
  auto frame = seal_frame(send, PayloadKind::json, *text);
  // auth.ok may carry a trust token: the clear text does not outlive the frame.
  sodium_memzero(text->data(), text->size());
  return frame;
}

#undef QUELTO_TRY

json::Value auth_challenge_value(const AuthMessage::Challenge& challenge) {
  const AuthChallenge& c = challenge.d;
  json::Value d = json::Value::object();
  d["method"] = c.method;
  d["kind"] = credential_kind_text(c.kind);
  d["salt"] = base64::encode(c.salt);
  d["params"] = params_value(c.params);
  d["nonce"] = base64::encode(c.nonce);
  json::Value value = json::Value::object();
  value["t"] = kTags[0];
  value["v"] = challenge.v;
  value["id"] = challenge.id;
  value["ts"] = challenge.ts;
  value["d"] = std::move(d);
  return value;
}

}  // namespace quelto::crypto
