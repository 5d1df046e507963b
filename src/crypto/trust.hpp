#pragma once
// Trust tokens: after a successful authentication the viewer receives a random token it
// may prove instead of its credential next time. The agent keeps only a light Argon2id
// verifier of each viewer's latest token, in `trust.json`.
//
// A store belongs to one session: opened at its start, written whole after each issue.
// Viewers are named by their `viewer_key`, so one viewer has one token under whatever
// spelling of its device ID the sender chose.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "crypto/verifier.hpp"

namespace quelto::crypto {

inline constexpr std::string_view kTrustTarget = "quelto_agent::session::trust";
inline constexpr std::string_view kTrustFileName = "trust.json";

// One viewer's stored token.
struct Emitido {
  std::string phc;             // the token verifier's text (costs 8, 1, 1; kind session_password)
  std::int64_t expira_ms = 0;  // Unix ms after which it no longer counts; 0: never
  bool operator==(const Emitido&) const = default;
};

struct TrustTokenStore {
  std::filesystem::path path;
  std::map<std::string, Emitido, std::less<>> tokens;  // by `viewer_key`

  // Reads `trust.json` of the data directory; a missing or invalid file gives an empty
  // store, silently. Writes nothing. Entries come back under their `viewer_key`: of the
  // spellings of one device ID the entry under the key itself wins, else the last one;
  // names that are no device ID are dropped.
  static TrustTokenStore open(const std::filesystem::path& data_dir);
};

inline TrustTokenStore load_trust_tokens(const std::filesystem::path& data_dir) { return TrustTokenStore::open(data_dir); }

// The viewer's token verifier when its entry has not expired at `now_ms` and reads as a
// verifier text.
std::optional<Verifier> trust_token_verifier(const TrustTokenStore& store, std::string_view visor, std::int64_t now_ms);

// A new 44-character token and the entry that stores its verifier; nothing is stored yet.
struct NewTrustToken {
  std::string token;
  Emitido entry;
};
Result<NewTrustToken> make_trust_token(RandomSource& random);

// Puts `entry` in place of the viewer's previous one and saves the store (a failed save
// is logged; the entry stays in memory).
void store_trust_token(TrustTokenStore& store, std::string visor, Emitido entry);

// make_trust_token then store_trust_token; returns the token. Only the derivation can
// fail (the store is then unchanged).
Result<std::string> issue_trust_token(TrustTokenStore& store, std::string_view visor);
Result<std::string> issue_trust_token(TrustTokenStore& store, std::string_view visor, RandomSource& random);

// Writes the whole store (owner only); failures are logged as warnings.
void save_trust_tokens(const TrustTokenStore& store);

}  // namespace quelto::crypto
