#include "crypto/verifier.hpp"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "common/base64.hpp"
#include "crypto/identity.hpp"
#include "crypto/sodium.hpp"
#include "platform/random.hpp"

namespace quelto::crypto {

namespace {

constexpr const char* kPhcSubject = "verificador PHC";
constexpr std::string_view kCodeAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";
constexpr std::uint32_t kMaxLanes = (1U << 24) - 1;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool costs_admitted(const KdfParams& p, std::size_t credential_bytes) {
  return p.p_cost >= 1 && p.p_cost <= kMaxLanes && p.t_cost >= 1 && p.m_cost >= 8 &&
         std::uint64_t{p.m_cost} >= 8 * std::uint64_t{p.p_cost} &&
         credential_bytes <= std::numeric_limits<std::uint32_t>::max();
}

// Code points, not bytes: every byte that does not continue a UTF-8 sequence starts one.
std::size_t count_characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// An optional "+", then only ASCII digits, at most 2^32 - 1.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

struct PhcParameters {
  std::optional<std::uint32_t> m, t, p;
  std::optional<CredentialKind> kind;
};

// Items "key=value" in any order; a repeated key keeps its later value.
bool parse_parameters(std::string_view list, PhcParameters& out) {
  for (const std::string_view item : split(list, ',')) {
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = item.substr(0, eq);
    const auto value = parse_u32(item.substr(eq + 1));
    if (!value || key.size() != 1) return false;
    switch (key.front()) {
      case 'm': out.m = *value; break;
      case 't': out.t = *value; break;
      case 'p': out.p = *value; break;
      case 'k':
        if (*value < 1 || *value > 3) return false;
        out.kind = static_cast<CredentialKind>(*value - 1);
        break;
      default: return false;
    }
  }
  return true;
}

template <std::size_t N>
CryptoResult<SecretArray<N>> decode_fixed(std::string_view text, const char* subject) {
  auto bytes = base64::decode(text);
  if (!bytes) return fail(CryptoError::invalid_encoding(subject));
  SecretBytes owned(*bytes);
  sodium_memzero(bytes->data(), bytes->size());
  if (owned.size() != N) return fail(CryptoError::invalid_length(subject, N, owned.size()));
  return SecretArray<N>(std::span<const std::uint8_t, N>(owned.data(), N));
}

// One lane, the costs the agent itself uses, stays with libsodium: it picks the vector code
// this processor has, whereas Debian builds the reference library portable, and at the
// credential costs it takes about 60 % of the reference library's time
// (bench/credentials.cpp). libsodium cannot compute more than one lane.
bool derive_one_lane(std::span<const std::uint8_t> credential, std::span<const std::uint8_t, kSaltBytes> salt,
                     const KdfParams& p, VerifierHash& out) {
  return crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(credential.data()), credential.size(),
                       salt.data(), p.t_cost, std::size_t{p.m_cost} * 1024, crypto_pwhash_ALG_ARGON2ID13) == 0;
}

// The reference library computes any number of lanes. It is given one thread, so it fills
// the lanes in turn on the calling thread (the output does not depend on the thread
// count): Debian 12's build, when it cannot start a lane thread, returns while the lane
// threads it already started go on running over memory the call has released, and the
// process crashes. The agent's own costs have one lane, so only verifiers made elsewhere
// pay for the slower derivation.
bool derive_lanes(std::span<const std::uint8_t> credential, std::span<const std::uint8_t, kSaltBytes> salt,
                  const KdfParams& p, VerifierHash& out) {
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // Only read: without the clearing flags the library leaves password and salt untouched.
  ctx.pwd = const_cast<std::uint8_t*>(credential.data());
  ctx.pwdlen = static_cast<std::uint32_t>(credential.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = p.t_cost;
  ctx.m_cost = p.m_cost;
  ctx.lanes = p.p_cost;
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  return argon2id_ctx(&ctx) == ARGON2_OK;
}

std::string grouped(const std::string& symbols, std::size_t group) {
  std::string out;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i > 0 && i % group == 0) out += '-';
    out += symbols[i];
  }
  return out;
}

}  // namespace

std::string_view credential_kind_text(CredentialKind kind) {
  switch (kind) {
    case CredentialKind::session_password: return "session_password";
    case CredentialKind::unattended: return "unattended";
    case CredentialKind::one_time_code: return "one_time_code";
  }
  return {};
}

std::optional<CredentialKind> parse_credential_kind(std::string_view text) {
  for (auto kind : {CredentialKind::session_password, CredentialKind::unattended, CredentialKind::one_time_code}) {
    if (credential_kind_text(kind) == text) return kind;
  }
  return std::nullopt;
}

CryptoResult<VerifierHash> derive_key(std::span<const std::uint8_t> credential, std::span<const std::uint8_t, kSaltBytes> salt,
                                      const KdfParams& params) {
  if (!costs_admitted(params, credential.size())) return fail(CryptoError::Kind::KdfFailure);
  VerifierHash out;
  const bool derived =
      params.p_cost == 1 ? derive_one_lane(credential, salt, params, out) : derive_lanes(credential, salt, params, out);
  if (!derived) return fail(CryptoError::Kind::KdfFailure);
  return out;
}

CryptoResult<VerifierHash> derive_key(std::string_view credential, std::span<const std::uint8_t, kSaltBytes> salt,
                                      const KdfParams& params) {
  return derive_key(bytes_of(credential), salt, params);
}

CryptoResult<Verifier> hash_credential(std::string_view credential, CredentialKind kind, const KdfParams& params,
                                       std::span<const std::uint8_t, kSaltBytes> salt) {
  if (credential.empty()) return fail(CryptoError::weak_credential("la credencial está vacía"));
  if (kind == CredentialKind::unattended && count_characters(credential) < 16) {
    return fail(CryptoError::weak_credential("el acceso desatendido necesita al menos 16 caracteres"));
  }
  auto hash = derive_key(credential, salt, params);
  if (!hash) return fail(hash.error());
  return Verifier{kind, params, Salt(salt), std::move(*hash)};
}

bool verifier_matches(const Verifier& verifier, std::string_view credential) {
  auto hash = derive_key(credential, verifier.salt.span(), verifier.params);
  return hash && *hash == verifier.hash;
}

std::string encode_phc(const Verifier& v) {
  return "$argon2id$v=19$m=" + std::to_string(v.params.m_cost) + ",t=" + std::to_string(v.params.t_cost) +
         ",p=" + std::to_string(v.params.p_cost) + ",k=" + std::to_string(kind_byte(v.kind)) + "$" +
         base64::encode(v.salt.span()) + "$" + base64::encode(v.hash.span());
}

CryptoResult<Verifier> parse_phc(std::string_view text) {
  const auto bad_phc = [] { return fail(CryptoError::invalid_encoding(kPhcSubject)); };
  const auto pieces = split(text, '$');
  if (pieces.size() != 6 || pieces[1] != "argon2id" || pieces[2] != "v=19") return bad_phc();
  PhcParameters params;
  if (!parse_parameters(pieces[3], params)) return bad_phc();
  auto salt = decode_fixed<kSaltBytes>(pieces[4], "salt");
  if (!salt) return fail(salt.error());
  auto hash = decode_fixed<kHashBytes>(pieces[5], "verificador");
  if (!hash) return fail(hash.error());
  if (!params.m || !params.t || !params.p || !params.kind) return bad_phc();
  return Verifier{*params.kind, KdfParams{*params.m, *params.t, *params.p}, std::move(*salt), std::move(*hash)};
}

std::array<std::uint8_t, kSaltBytes> random_salt(RandomSource& random) {
  const PublicKey key = DeviceIdentity::generate(random).public_key();
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), key.data(), key.size());
  std::array<std::uint8_t, kSaltBytes> salt{};
  std::copy_n(digest.begin(), kSaltBytes, salt.begin());
  return salt;
}

std::array<std::uint8_t, kSaltBytes> random_salt() { return random_salt(platform::system_random()); }

std::string random_code(std::size_t count, bool upper_case, RandomSource& random) {
  SecretBytes draws(count);
  random.fill(draws.span());
  std::string out(count, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    const char symbol = kCodeAlphabet[draws.data()[i] & 31];
    out[i] = upper_case && symbol >= 'a' ? static_cast<char>(symbol - 'a' + 'A') : symbol;
  }
  return out;
}

std::string random_code(std::size_t count, bool upper_case) {
  return random_code(count, upper_case, platform::system_random());
}

std::string generate_session_password(RandomSource& random) { return grouped(random_code(9, false, random), 3); }
std::string generate_session_password() { return generate_session_password(platform::system_random()); }

std::string generate_one_time_code(RandomSource& random) { return grouped(random_code(6, true, random), 3); }
std::string generate_one_time_code() { return generate_one_time_code(platform::system_random()); }

std::string normalize_one_time_code(std::string_view text) {
  std::string out;
  for (const char c : text) {
    char lower;
    if (c >= '0' && c <= '9') lower = c;
    else if (c >= 'a' && c <= 'z') lower = c;
    else if (c >= 'A' && c <= 'Z') lower = static_cast<char>(c - 'A' + 'a');
    else continue;
    out += lower == 'i' || lower == 'l' ? '1' : lower == 'o' ? '0' : lower;
  }
  return out;
}

}  // namespace quelto::crypto
