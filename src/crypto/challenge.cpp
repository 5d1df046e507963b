#include "crypto/challenge.hpp"

#include <sodium.h>

#include <algorithm>

#include "common/base64.hpp"
#include "common/log.hpp"
#include "crypto/frame.hpp"
#include "crypto/handshake.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/wire_bytes.hpp"
#include "platform/random.hpp"

namespace quelto::crypto {

namespace {

constexpr std::string_view kProofLabel = "quelto/v1 auth-proof";
constexpr std::string_view kOpenFailed = "no se pudo abrir el frame";

Error crypto_error(const CryptoError& e, std::string_view context) {
  return std::move(e.to_error().context(std::string(context)));
}

std::array<std::uint8_t, kSaltBytes> salt_of(const Verifier& verifier) {
  std::array<std::uint8_t, kSaltBytes> salt{};
  std::ranges::copy(verifier.salt.span(), salt.begin());
  return salt;
}

AuthChallenge challenge_for(const Verifier& verifier, const AuthNonce& nonce) {
  AuthChallenge challenge;
  challenge.method = std::string(kAuthMethod);
  challenge.kind = verifier.kind;
  challenge.salt = salt_of(verifier);
  challenge.params = verifier.params;
  challenge.nonce = nonce;
  return challenge;
}

// Marked with `"kind":"trust_token"` in its `d`: a proof made with the viewer's token.
bool has_trust_token_marker(const json::Value& value) {
  if (!value.is_object()) return false;
  const auto d = value.find("d");
  if (d == value.end() || !d->is_object()) return false;
  const auto kind = d->find("kind");
  return kind != d->end() && kind->is_string() && kind->get_ref<const std::string&>() == "trust_token";
}

// The challenge must still describe `verifier`, and the proof must be the one its hash gives.
bool proof_matches(const AuthChallenge& challenge, const Verifier& verifier, std::span<const std::uint8_t, 32> binding,
                   const AuthProofBytes& proof) {
  if (challenge.kind != verifier.kind) return false;
  if (sodium_memcmp(challenge.salt.data(), verifier.salt.data(), kSaltBytes) != 0) return false;
  if (challenge.params != verifier.params) return false;
  if (challenge.method != kAuthMethod) return false;
  const AuthProofBytes expected = compute_auth_proof(verifier.hash.span(), challenge, binding);
  return sodium_memcmp(expected.data(), proof.data(), expected.size()) == 0;
}

bool proof_accepted(const PendingChallenge& pending, const AuthProofBytes& proof, bool with_trust_token,
                    const Verifier& current, const TrustTokenStore& trust, std::string_view visor, std::int64_t now_ms) {
  if (!with_trust_token) return proof_matches(pending.challenge, current, pending.binding.span(), proof);
  // No trust token stands in for a one-time code: such a session opens with its code only.
  if (pending.access_mode == AccessMode::one_time) return false;
  const auto token_verifier = trust_token_verifier(trust, visor, now_ms);
  if (!token_verifier) return false;
  const AuthChallenge token_challenge = challenge_for(*token_verifier, pending.challenge.nonce);
  return proof_matches(token_challenge, *token_verifier, pending.binding.span(), proof);
}

Result<std::vector<std::uint8_t>> seal_reply(PendingChallenge& pending, const AuthMessage& message) {
  auto frame = seal_auth_message(pending.cipher.send, message);
  if (!frame) return fail(frame.error().to_error());
  return std::move(*frame);
}

Result<ProofOutcome> accept(PendingChallenge& pending, std::string_view visor, const MessageStamp& stamp,
                            RandomSource& random) {
  AuthMessage::Ok ok;
  ok.id = stamp.id;
  ok.ts = stamp.now_ms;
  ok.d.permissions = pending.permissions;
  std::optional<IssuedTrustToken> issued;
  // A token earned with a one-time code would later stand in for the session password.
  if (pending.access_mode != AccessMode::one_time) {
    if (auto token = make_trust_token(random)) {
      ok.d.trust_token = std::move(token->token);
      ok.d.trust_token_expires_at = 0;
      issued = IssuedTrustToken{std::string(visor), std::move(token->entry)};
    } else {
      log::warn(kHandshakeTarget, "no se pudo emitir el token de confianza",
                {log::field("error", token.error().to_string())});
    }
  }
  AuthMessage reply{std::move(ok)};
  auto frame = seal_reply(pending, reply);
  if (auto& token = std::get<AuthMessage::Ok>(reply.body).d.trust_token) sodium_memzero(token->data(), token->size());
  if (!frame) return fail(std::move(frame.error()));
  return ProofAccepted{pending.permissions, std::move(*frame), std::move(issued)};
}

Result<ProofOutcome> reject(PendingChallenge& pending, std::uint32_t attempts, const MessageStamp& stamp) {
  AuthMessage::Failed failed;
  failed.id = stamp.id;
  failed.ts = stamp.now_ms;
  failed.d.attempts_left = attempts == 0 ? 0 : attempts - 1;
  if (attempts <= 1) failed.d.locked_until = stamp.now_ms + kLockoutWindowMs;
  const std::uint32_t attempts_left = failed.d.attempts_left;
  auto frame = seal_reply(pending, AuthMessage{std::move(failed)});
  if (!frame) return fail(std::move(frame.error()));
  return ProofRejected{attempts_left, std::move(*frame)};
}

}  // namespace

PermissionsWire permissions_for(AccessMode mode, bool one_time_control_allowed) {
  PermissionsWire p;
  if (mode == AccessMode::one_time) {
    p.control = one_time_control_allowed;
    return p;
  }
  p.control = p.clipboard = p.file_transfer = p.audio = p.terminal = p.tunnels = p.print = true;
  return p;
}

SecretArray<32> auth_binding(std::span<const std::uint8_t, 32> root_key) {
  SecretArray<32> binding;
  hkdf_expand(root_key, as_bytes("quelto/v1 auth-binding"), binding.span());
  return binding;
}

AuthProofBytes compute_auth_proof(std::span<const std::uint8_t, 32> key, const AuthChallenge& challenge,
                                  std::span<const std::uint8_t, 32> binding) {
  const std::uint8_t kind = kind_byte(challenge.kind);
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, as_bytes(kProofLabel).data(), kProofLabel.size());
  crypto_auth_hmacsha256_update(&st, binding.data(), binding.size());
  crypto_auth_hmacsha256_update(&st, challenge.nonce.data(), challenge.nonce.size());
  crypto_auth_hmacsha256_update(&st, &kind, 1);
  AuthProofBytes proof{};
  crypto_auth_hmacsha256_final(&st, proof.data());
  sodium_memzero(&st, sizeof st);
  return proof;
}

Result<PendingChallenge> send_auth_challenge(SessionCrypto& crypto, const Verifier& verifier, AccessMode access_mode,
                                             const PermissionsWire& permissions, const Verifier* token_verifier,
                                             const MessageStamp& stamp) {
  return send_auth_challenge(crypto, verifier, access_mode, permissions, token_verifier, stamp, platform::system_random());
}

Result<PendingChallenge> send_auth_challenge(SessionCrypto& crypto, const Verifier& verifier, AccessMode access_mode,
                                             const PermissionsWire& permissions, const Verifier* token_verifier,
                                             const MessageStamp& stamp, RandomSource& random) {
  auto cipher = take_channel(crypto, ChannelKind::control);
  if (!cipher) return fail(crypto_error(cipher.error(), "el canal de control ya estaba tomado"));

  AuthNonce nonce{};
  random.fill(nonce);
  AuthMessage::Challenge message;
  message.id = stamp.id;
  message.ts = stamp.now_ms;
  message.d = challenge_for(verifier, nonce);

  json::Value value = auth_challenge_value(message);
  if (token_verifier != nullptr) {
    json::Value params = json::Value::object();
    params["m_cost"] = token_verifier->params.m_cost;
    params["t_cost"] = token_verifier->params.t_cost;
    params["p_cost"] = token_verifier->params.p_cost;
    value["d"]["token_challenge"] = {{"params", std::move(params)}, {"salt", base64::encode(token_verifier->salt.span())}};
  }
  auto text = json::write(value);
  if (!text) return fail(crypto_error(CryptoError::of(CryptoError::Kind::InvalidJson), "sellando el auth.challenge"));
  auto frame = seal_frame(cipher->send, PayloadKind::json, *text);
  if (!frame) return fail(crypto_error(frame.error(), "sellando el auth.challenge"));

  return PendingChallenge{std::move(message.d), permissions, std::move(*cipher), auth_binding(crypto.root_key()),
                          access_mode, std::move(*frame)};
}

Result<ProofOutcome> verify_auth_proof(PendingChallenge& pending, std::span<const std::uint8_t> message,
                                       const Verifier& current, std::uint32_t attempts, const TrustTokenStore& trust,
                                       std::string_view visor, const MessageStamp& stamp) {
  return verify_auth_proof(pending, message, current, attempts, trust, visor, stamp, platform::system_random());
}

Result<ProofOutcome> verify_auth_proof(PendingChallenge& pending, std::span<const std::uint8_t> message,
                                       const Verifier& current, std::uint32_t attempts, const TrustTokenStore& trust,
                                       std::string_view visor, const MessageStamp& stamp, RandomSource& random) {
  auto opened = open_frame(pending.cipher.receive, message);
  if (!opened) return fail(crypto_error(opened.error(), kOpenFailed));
  if (!opened->is_json()) return fail(crypto_error(CryptoError::of(CryptoError::Kind::MalformedFrame), kOpenFailed));
  auto value = json::parse_value(detail::message_text(opened->payload), kUnauthenticatedReading);
  if (!value) return fail(crypto_error(CryptoError::of(CryptoError::Kind::InvalidJson), kOpenFailed));

  const bool with_trust_token = has_trust_token_marker(*value);
  auto parsed = parse_auth_message(std::move(*value));
  const auto* proof = parsed ? std::get_if<AuthMessage::Proof>(&parsed->body) : nullptr;
  if (proof == nullptr) {
    log::debug(kHandshakeTarget, "mensaje ignorado: todavía no está autenticado");
    return ProofIgnored{};
  }
  if (proof_accepted(pending, proof->d.proof, with_trust_token, current, trust, visor, stamp.now_ms))
    return accept(pending, visor, stamp, random);
  return reject(pending, attempts, stamp);
}

void commit_trust_token(TrustTokenStore& trust, IssuedTrustToken token) {
  store_trust_token(trust, std::move(token.visor), std::move(token.entry));
}

}  // namespace quelto::crypto
