#include "support/viewer_crypto.hpp"

#include <sodium.h>

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "crypto/hkdf.hpp"
#include "platform/random.hpp"

namespace quelto::crypto::testing {

namespace {

using nlohmann::json;

Result<json> parse_object(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return quelto::fail(fmt::format("no es un objeto JSON: {}", text));
  return value;
}

template <std::size_t N>
Result<std::array<std::uint8_t, N>> bytes_field(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return quelto::fail(fmt::format("falta {}", name));
  const auto bytes = base64::decode(it->get<std::string>());
  if (!bytes || bytes->size() != N) return quelto::fail(fmt::format("{} inválido", name));
  std::array<std::uint8_t, N> out{};
  std::ranges::copy(*bytes, out.begin());
  return out;
}

std::string b64(std::span<const std::uint8_t> bytes) { return base64::encode(bytes); }

}  // namespace

void ScriptedRandom::fill(std::span<std::uint8_t> out) {
  for (auto& b : out) b = next_ < bytes_.size() ? bytes_[next_++] : 0;
}

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string handshake_init_json(std::uint16_t v, std::span<const std::uint8_t> static_key,
                                std::span<const std::uint8_t> ephemeral_key, std::span<const std::uint8_t> nonce) {
  nlohmann::ordered_json message;
  message["v"] = v;
  message["viewer_static_key"] = b64(static_key);
  message["viewer_ephemeral_key"] = b64(ephemeral_key);
  message["viewer_nonce"] = b64(nonce);
  return message.dump();
}

std::string handshake_confirm_json(std::uint16_t v, std::span<const std::uint8_t> signature,
                                   std::span<const std::uint8_t> confirmation) {
  nlohmann::ordered_json message;
  message["v"] = v;
  message["viewer_signature"] = b64(signature);
  message["viewer_confirmation"] = b64(confirmation);
  return message.dump();
}

ViewerHandshake::ViewerHandshake(DeviceIdentity identity, TranscriptContext context, RandomSource& random)
    : identity_(std::move(identity)), context_(std::move(context)), transcript_(HandshakeTranscript::initial()) {
  random.fill(ephemeral_secret_.span());
  crypto_scalarmult_base(ephemeral_public_.data(), ephemeral_secret_.data());
  random.fill(nonce_);
  absorb_handshake_context(context_, transcript_);
  transcript_absorb(transcript_, "viewer-static", identity_.public_key());
  transcript_absorb(transcript_, "viewer-ephemeral", ephemeral_public_);
  transcript_absorb(transcript_, "viewer-nonce", nonce_);
  outcome_.role = kViewerRole;
}

std::string ViewerHandshake::init_json() const {
  return handshake_init_json(kHandshakeVersion, identity_.public_key(), ephemeral_public_, nonce_);
}

Status ViewerHandshake::take_reply(std::string_view reply_json) {
  auto reply = parse_object(reply_json);
  if (!reply) return quelto::fail(reply.error());
  auto host_static = bytes_field<32>(*reply, "host_static_key");
  auto host_ephemeral = bytes_field<32>(*reply, "host_ephemeral_key");
  auto host_nonce = bytes_field<16>(*reply, "host_nonce");
  auto host_signature = bytes_field<64>(*reply, "host_signature");
  if (!host_static || !host_ephemeral || !host_nonce || !host_signature) return quelto::fail("respuesta incompleta");

  transcript_absorb(transcript_, "host-static", *host_static);
  transcript_absorb(transcript_, "host-ephemeral", *host_ephemeral);
  transcript_absorb(transcript_, "host-nonce", *host_nonce);
  std::vector<std::uint8_t> signed_bytes(kHostAuthLabel.begin(), kHostAuthLabel.end());
  signed_bytes.insert(signed_bytes.end(), transcript_.value.begin(), transcript_.value.end());
  if (!verify_signature(*host_static, signed_bytes, *host_signature)) return quelto::fail("firma del agente inválida");
  transcript_absorb(transcript_, "host-signature", *host_signature);

  signature_ = identity_.sign_with_domain(kViewerAuthLabel, transcript_.value);
  transcript_absorb(transcript_, "viewer-signature", signature_);

  SecretArray<32> shared;
  if (crypto_scalarmult(shared.data(), ephemeral_secret_.data(), host_ephemeral->data()) != 0)
    return quelto::fail("secreto compartido nulo");
  const SecretArray<32> prk = hkdf_extract(transcript_.value, shared.span());
  hkdf_expand(prk.span(), as_bytes("quelto/v1 root"), outcome_.root_key.span());
  hkdf_expand(prk.span(), as_bytes("quelto/v1 confirm viewer"), outcome_.viewer_confirmation_key.span());
  hkdf_expand(prk.span(), as_bytes("quelto/v1 confirm host"), outcome_.host_confirmation_key.span());
  std::array<std::uint8_t, 8> sas{};
  hkdf_expand(prk.span(), as_bytes("quelto/v1 sas"), sas);
  outcome_.sas = 0;
  for (const auto b : sas) outcome_.sas = (outcome_.sas << 8) | b;
  outcome_.sas %= 1'000'000'000'000;
  outcome_.viewer_static_key = identity_.public_key();
  return {};
}

std::string ViewerHandshake::confirm_json() const {
  return handshake_confirm_json(kHandshakeVersion, signature_, outcome_.viewer_confirmation_key.span());
}

Status ViewerHandshake::take_done(std::string_view done_json) {
  auto done = parse_object(done_json);
  if (!done) return quelto::fail(done.error());
  auto confirmation = bytes_field<32>(*done, "host_confirmation");
  if (!confirmation) return quelto::fail(confirmation.error());
  if (sodium_memcmp(confirmation->data(), outcome_.host_confirmation_key.data(), 32) != 0)
    return quelto::fail("confirmación del agente inválida");
  return {};
}

Result<SecuredPair> run_key_exchange(const DeviceIdentity& agent_identity, const DeviceIdentity& viewer_identity,
                                     const TranscriptContext& context) {
  HandshakeState agent = HandshakeState::awaiting_init(agent_identity, context);
  ViewerHandshake viewer(viewer_identity, context, platform::system_random());

  auto reply = handle_handshake_message(agent, bytes_of(viewer.init_json()));
  if (!reply) return quelto::fail(reply.error());
  if (auto s = viewer.take_reply(write_handshake_reply(std::get<HandshakeReply>(*reply))); !s) return quelto::fail(s.error());
  auto done = handle_handshake_message(agent, bytes_of(viewer.confirm_json()));
  if (!done) return quelto::fail(done.error());
  auto& completion = std::get<HandshakeCompletion>(*done);
  if (auto s = viewer.take_done(write_handshake_done(completion.done)); !s) return quelto::fail(s.error());
  return SecuredPair{new_session_crypto(completion.outcome), new_session_crypto(viewer.outcome())};
}

TranscriptContext sample_context() {
  TranscriptContext context;
  context.protocol_version = 1;
  context.session_id = "s_prueba";
  context.viewer_device_id = *parse_device_id("123456789");
  context.host_device_id = *parse_device_id("987654321");
  context.viewer_dtls = "sha-256 AA:BB:CC";
  context.host_dtls = "sha-256 DD:EE:FF";
  context.capabilities = {"core.v1", "term.v1"};
  return context;
}

Result<ReceivedChallenge> open_auth_challenge(DirectionState& receive, std::span<const std::uint8_t> frame) {
  auto opened = open_frame(receive, frame);
  if (!opened) return quelto::fail(opened.error().display());
  ReceivedChallenge received;
  received.text.assign(opened->payload.begin(), opened->payload.end());
  auto message = parse_object(received.text);
  if (!message) return quelto::fail(message.error());
  received.message = *message;
  const json& d = received.message["d"];
  if (received.message["t"] != "auth.challenge" || !d.is_object()) return quelto::fail("no es un auth.challenge");
  auto salt = bytes_field<kSaltBytes>(d, "salt");
  auto nonce = bytes_field<16>(d, "nonce");
  auto kind = parse_credential_kind(d.value("kind", ""));
  if (!salt || !nonce || !kind) return quelto::fail("auth.challenge incompleto");
  received.challenge.method = d.value("method", "");
  received.challenge.kind = *kind;
  received.challenge.salt = *salt;
  received.challenge.nonce = *nonce;
  received.challenge.params = {d["params"]["m_cost"], d["params"]["t_cost"], d["params"]["p_cost"]};
  if (d.contains("token_challenge")) {
    const json& token = d["token_challenge"];
    auto token_salt = bytes_field<kSaltBytes>(token, "salt");
    if (!token_salt) return quelto::fail(token_salt.error());
    received.token = TokenChallenge{{token["params"]["m_cost"], token["params"]["t_cost"], token["params"]["p_cost"]},
                                    *token_salt};
  }
  return received;
}

AuthProofBytes viewer_proof(std::string_view credential, std::span<const std::uint8_t, kSaltBytes> salt,
                            const KdfParams& params, const AuthNonce& nonce, std::uint8_t kind_byte,
                            std::span<const std::uint8_t, 32> binding) {
  auto key = derive_key(credential, salt, params);
  if (!key) {
    ADD_FAILURE() << "Argon2id: " << key.error().display();
    return {};
  }
  std::vector<std::uint8_t> message(as_bytes("quelto/v1 auth-proof").begin(), as_bytes("quelto/v1 auth-proof").end());
  message.insert(message.end(), binding.begin(), binding.end());
  message.insert(message.end(), nonce.begin(), nonce.end());
  message.push_back(kind_byte);
  AuthProofBytes proof{};
  crypto_auth_hmacsha256(proof.data(), message.data(), message.size(), key->data());
  return proof;
}

std::vector<std::uint8_t> seal_json(DirectionState& send, std::string_view text) {
  return *seal_frame(send, PayloadKind::json, text);
}

std::vector<std::uint8_t> seal_proof(DirectionState& send, const AuthProofBytes& proof, bool trust_token) {
  nlohmann::ordered_json d;
  d["proof"] = b64(proof);
  if (trust_token) d["kind"] = "trust_token";
  nlohmann::ordered_json message;
  message["t"] = "auth.proof";
  message["v"] = 1;
  message["id"] = "m_visor00001";
  message["ts"] = 1;
  message["d"] = d;
  return seal_json(send, message.dump());
}

Result<std::string> open_reply(DirectionState& receive, std::span<const std::uint8_t> frame) {
  auto opened = open_frame(receive, frame);
  if (!opened) return quelto::fail(opened.error().display());
  if (!opened->is_json()) return quelto::fail("respuesta no JSON");
  return std::string(opened->payload.begin(), opened->payload.end());
}

}  // namespace quelto::crypto::testing
