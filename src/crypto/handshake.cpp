#include "crypto/handshake.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/wire_bytes.hpp"
#include "platform/random.hpp"

namespace quelto::crypto {

namespace {

constexpr std::string_view kInitMalformed = "hs_init malformado";
constexpr std::string_view kInitInvalid = "el hs_init no valida";
constexpr std::string_view kConfirmMalformed = "hs_confirm malformado";
constexpr std::string_view kConfirmInvalid = "el hs_confirm no valida: firma o confirmación de clave";
constexpr std::string_view kAlreadyFinished = "llegó un mensaje de handshake con el handshake ya terminado";

constexpr std::uint64_t kSasModulus = 1'000'000'000'000;

struct HandshakeInit {
  std::uint16_t v = 0;
  PublicKey viewer_static_key{};
  X25519PublicKey viewer_ephemeral_key{};
  HandshakeNonce viewer_nonce{};
};

struct HandshakeConfirm {
  std::uint16_t v = 0;
  Signature viewer_signature{};
  std::array<std::uint8_t, 32> viewer_confirmation{};
};

Error crypto_failure(const CryptoError& e, std::string_view context) {
  return std::move(e.to_error().context(std::string(context)));
}

// The bytes must hold one JSON value, an object with exactly these fields (others are
// read and ignored) or an array of exactly these fields in order.
Result<json::Record> read_fields(const json::Node& root, std::span<const std::string_view> names) {
  auto record = json::Record::read(root, names);
  if (record && record->from_array() && record->array_size() != names.size())
    return quelto::fail(fmt::format("invalid length {}, expected {} elements", record->array_size(), names.size()));
  return record;
}

Status read_bytes_field(const json::Record& record, std::size_t i, std::span<std::uint8_t> out) {
  auto node = record.required(i);
  if (!node) return quelto::fail(std::move(node.error()));
  return detail::read_fixed_bytes(**node, record.name(i), out);
}

Result<HandshakeInit> read_init(const json::Node& root) {
  static constexpr std::string_view kNames[] = {"v", "viewer_static_key", "viewer_ephemeral_key", "viewer_nonce"};
  auto record = read_fields(root, kNames);
  if (!record) return quelto::fail(std::move(record.error()));
  HandshakeInit init;
  auto v = record->integer<std::uint16_t>(0);
  if (!v) return quelto::fail(std::move(v.error()));
  init.v = *v;
  auto key_text = record->string(1);
  if (!key_text) return quelto::fail(std::move(key_text.error()));
  auto key = public_key_from_base64(*key_text);
  if (!key) return quelto::fail(key.error().display());
  init.viewer_static_key = *key;
  if (auto s = read_bytes_field(*record, 2, init.viewer_ephemeral_key); !s) return quelto::fail(std::move(s.error()));
  if (auto s = read_bytes_field(*record, 3, init.viewer_nonce); !s) return quelto::fail(std::move(s.error()));
  return init;
}

Result<HandshakeConfirm> read_confirm(const json::Node& root) {
  static constexpr std::string_view kNames[] = {"v", "viewer_signature", "viewer_confirmation"};
  auto record = read_fields(root, kNames);
  if (!record) return quelto::fail(std::move(record.error()));
  HandshakeConfirm confirm;
  auto v = record->integer<std::uint16_t>(0);
  if (!v) return quelto::fail(std::move(v.error()));
  confirm.v = *v;
  if (auto s = read_bytes_field(*record, 1, confirm.viewer_signature); !s) return quelto::fail(std::move(s.error()));
  if (auto s = read_bytes_field(*record, 2, confirm.viewer_confirmation); !s) return quelto::fail(std::move(s.error()));
  return confirm;
}

template <class Message>
Result<Message> read_message(std::span<const std::uint8_t> bytes, Result<Message> (*reader)(const json::Node&),
                             std::string_view context) {
  auto root = json::parse(detail::message_text(bytes), kUnauthenticatedReading);
  if (!root) return quelto::fail(std::move(root.error().context(std::string(context))));
  return with_context(reader(*root), context);
}

std::string viewer_fingerprint(const PublicKey& key) { return fingerprint_text(fingerprint_of(key)); }

template <std::size_t N>
std::array<std::uint8_t, N> concat_label(std::string_view label, const HandshakeTranscript& transcript) {
  std::array<std::uint8_t, N> out{};
  std::ranges::copy(label, out.begin());
  std::ranges::copy(transcript.value, out.begin() + static_cast<std::ptrdiff_t>(label.size()));
  return out;
}

void append_bytes_field(std::string& out, std::string_view key, std::span<const std::uint8_t> bytes) {
  out += ",\"";
  out += key;
  out += "\":\"";
  out += base64::encode(bytes);
  out += '"';
}

struct DerivedKeys {
  SecretArray<32> root;
  SecretArray<32> confirm_viewer;
  SecretArray<32> confirm_host;
  std::uint64_t sas = 0;
};

DerivedKeys derive_session_keys(const HandshakeTranscript& transcript, const SecretArray<32>& shared_secret) {
  const SecretArray<32> prk = hkdf_extract(transcript.value, shared_secret.span());
  DerivedKeys keys;
  hkdf_expand(prk.span(), as_bytes("quelto/v1 root"), keys.root.span());
  hkdf_expand(prk.span(), as_bytes("quelto/v1 confirm viewer"), keys.confirm_viewer.span());
  hkdf_expand(prk.span(), as_bytes("quelto/v1 confirm host"), keys.confirm_host.span());
  SecretArray<8> sas_bytes;
  hkdf_expand(prk.span(), as_bytes("quelto/v1 sas"), sas_bytes.span());
  std::uint64_t sas = 0;
  for (const std::uint8_t b : sas_bytes.span()) sas = (sas << 8) | b;
  keys.sas = sas % kSasModulus;
  return keys;
}

}  // namespace

HandshakeState HandshakeState::awaiting_init(DeviceIdentity identity, TranscriptContext context) {
  return awaiting_init(std::move(identity), std::move(context), platform::system_random());
}

HandshakeState HandshakeState::awaiting_init(DeviceIdentity identity, TranscriptContext context, RandomSource& random) {
  return HandshakeState(AwaitingInit{std::move(identity), std::move(context), &random});
}

HandshakeState::Stage HandshakeState::stage() const {
  if (std::holds_alternative<AwaitingInit>(stage_)) return Stage::awaiting_init;
  if (std::holds_alternative<AwaitingConfirm>(stage_)) return Stage::awaiting_confirm;
  return Stage::finished;
}

Result<HandshakeStep> handle_handshake_message(HandshakeState& state, std::span<const std::uint8_t> message) {
  using AwaitingInit = HandshakeState::AwaitingInit;
  using AwaitingConfirm = HandshakeState::AwaitingConfirm;
  // Taking the message in ends the stage; only a valid first message sets a new one.
  auto stage = std::exchange(state.stage_, HandshakeState::Finished{});

  if (auto* pending = std::get_if<AwaitingInit>(&stage)) {
    auto init = read_message<HandshakeInit>(message, read_init, kInitMalformed);
    if (!init) return quelto::fail(std::move(init.error()));
    if (init->v != kHandshakeVersion)
      return quelto::fail(crypto_failure(CryptoError::handshake_version_mismatch(kHandshakeVersion, init->v), kInitInvalid));

    HandshakeTranscript transcript = HandshakeTranscript::initial();
    absorb_handshake_context(pending->context, transcript);
    transcript_absorb(transcript, "viewer-static", init->viewer_static_key);
    transcript_absorb(transcript, "viewer-ephemeral", init->viewer_ephemeral_key);
    transcript_absorb(transcript, "viewer-nonce", init->viewer_nonce);

    SecretArray<32> ephemeral_secret;
    pending->random->fill(ephemeral_secret.span());
    HandshakeReply reply;
    crypto_scalarmult_base(reply.host_ephemeral_key.data(), ephemeral_secret.data());
    pending->random->fill(reply.host_nonce);
    reply.host_static_key = pending->identity.public_key();

    transcript_absorb(transcript, "host-static", reply.host_static_key);
    transcript_absorb(transcript, "host-ephemeral", reply.host_ephemeral_key);
    transcript_absorb(transcript, "host-nonce", reply.host_nonce);
    reply.host_signature = pending->identity.sign_with_domain(kHostAuthLabel, transcript.value);
    transcript_absorb(transcript, "host-signature", reply.host_signature);

    SecretArray<32> shared_secret;
    // libsodium refuses small-order points and an all-zero result alike.
    const bool contributory =
        crypto_scalarmult(shared_secret.data(), ephemeral_secret.data(), init->viewer_ephemeral_key.data()) == 0 &&
        !sodium_is_zero(shared_secret.data(), shared_secret.size());
    sodium_memzero(ephemeral_secret.data(), ephemeral_secret.size());
    if (!contributory) return quelto::fail(crypto_failure(CryptoError::of(CryptoError::Kind::NonContributoryKeyExchange), kInitInvalid));

    state.stage_ = AwaitingConfirm{init->viewer_static_key, shared_secret, transcript};
    log::info(kHandshakeTarget, "handshake: identidad del visor recibida",
              {log::field("peer", viewer_fingerprint(init->viewer_static_key))});
    return reply;
  }

  if (auto* pending = std::get_if<AwaitingConfirm>(&stage)) {
    auto confirm = read_message<HandshakeConfirm>(message, read_confirm, kConfirmMalformed);
    if (!confirm) return quelto::fail(std::move(confirm.error()));
    if (confirm->v != kHandshakeVersion)
      return quelto::fail(crypto_failure(CryptoError::handshake_version_mismatch(kHandshakeVersion, confirm->v), kConfirmInvalid));

    const auto signed_bytes = concat_label<kViewerAuthLabel.size() + 32>(kViewerAuthLabel, pending->transcript);
    if (!verify_signature(pending->viewer_static_key, signed_bytes, confirm->viewer_signature))
      return quelto::fail(crypto_failure(CryptoError::of(CryptoError::Kind::InvalidSignature), kConfirmInvalid));

    transcript_absorb(pending->transcript, "viewer-signature", confirm->viewer_signature);
    DerivedKeys keys = derive_session_keys(pending->transcript, pending->shared_secret);
    if (sodium_memcmp(confirm->viewer_confirmation.data(), keys.confirm_viewer.data(), 32) != 0)
      return quelto::fail(crypto_failure(CryptoError::of(CryptoError::Kind::KeyConfirmationFailed), kConfirmInvalid));

    log::info(kHandshakeTarget, "handshake completo",
              {log::field("fingerprint", viewer_fingerprint(pending->viewer_static_key))});
    HandshakeCompletion completion;
    completion.done.host_confirmation = keys.confirm_host;
    completion.outcome.viewer_static_key = pending->viewer_static_key;
    completion.outcome.root_key = keys.root;
    completion.outcome.viewer_confirmation_key = keys.confirm_viewer;
    completion.outcome.host_confirmation_key = keys.confirm_host;
    completion.outcome.sas = keys.sas;
    completion.outcome.role = kHostRole;
    return completion;
  }

  return quelto::fail(std::string(kAlreadyFinished));
}

void write_version_field(std::string& out, std::uint16_t version, bool first_member) {
  if (!first_member) out += ',';
  out += "\"v\":";
  out += fmt::format("{}", version);
}

std::string write_handshake_reply(const HandshakeReply& reply) {
  std::string out;
  out.reserve(256);
  out += '{';
  write_version_field(out, reply.v, true);
  append_bytes_field(out, "host_static_key", reply.host_static_key);
  append_bytes_field(out, "host_ephemeral_key", reply.host_ephemeral_key);
  append_bytes_field(out, "host_nonce", reply.host_nonce);
  append_bytes_field(out, "host_signature", reply.host_signature);
  out += '}';
  return out;
}

std::string write_handshake_done(const HandshakeDone& done) {
  std::string out;
  out.reserve(80);
  out += '{';
  write_version_field(out, done.v, true);
  append_bytes_field(out, "host_confirmation", done.host_confirmation.span());
  out += '}';
  return out;
}

}  // namespace quelto::crypto
