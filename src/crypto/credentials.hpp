#pragma once
// The credential store: the verifiers of the three credentials a viewer can prove (the
// rotating session password, the unattended password of `unattended.phc`, one-time codes).
//
// One-time codes are issued by a short-lived process of their own (`--codigo-unico`), so
// they reach the running agent through the codes file of the data directory: the issuer
// adds the new code's verifier, expiry and permission there (never the code), the agent
// takes new records over on `sync_one_time_codes`, and a code that is used or expires
// leaves the file as well, so no code works twice, across restarts included.
//
// The store has one user at a time (the start-up, then the service loop); it takes no lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "crypto/access_mode.hpp"
#include "crypto/verifier.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"

namespace quelto::crypto {

inline constexpr std::string_view kCredentialsTarget = "quelto_agent::credentials";
inline constexpr std::string_view kUnattendedFileName = "unattended.phc";
inline constexpr std::string_view kOneTimeCodesFileName = "codigos.json";
// Held by the issuer and the agent while they read, change and replace the codes file, so
// neither loses the other's change (a new code, or the removal of a spent one).
inline constexpr std::string_view kOneTimeCodesLockFileName = "codigos.json.lock";
inline constexpr std::int64_t kOneTimeCodeLifetimeMs = 600'000;
inline constexpr std::chrono::seconds kDefaultRotationPeriod{86400};

struct OneTimeCodeRecord {
  // The display text ("ABC-DEF"); known only to the process that issued the code, empty
  // in a record taken over from the codes file.
  std::string code_text;
  Verifier verifier;  // of the normalised code
  std::int64_t expires_at_ms = 0;
  bool used = false;
  bool control_allowed = true;

  bool live_at(std::int64_t now_ms) const { return !used && expires_at_ms > now_ms; }
};

struct Credentials {
  std::string session_password_text;  // exactly as shown to the user
  Verifier session_verifier;
  std::int64_t created_at_ms = 0;
  std::chrono::seconds rotation_period = kDefaultRotationPeriod;  // zero: never rotate
  KdfParams kdf_params;
  std::filesystem::path data_dir;
  std::optional<Verifier> unattended_verifier;
  std::vector<OneTimeCodeRecord> one_time_codes;  // in issue order

  // Seams: the wall clock behind every time the store takes itself, and the random source
  // behind passwords, codes and salts.
  const WallClock* clock = &system_wall_clock();
  RandomSource* random = &platform::system_random();

  // Codes used in this process, remembered until they expire so that a line of the codes
  // file that could not be removed never brings one back.
  struct SpentCode {
    Salt salt;
    std::int64_t expires_at_ms = 0;
  };
  std::vector<SpentCode> spent_codes;
};

// Creates the data directory, makes a new session password and reads `unattended.phc`
// (missing or unreadable: no unattended access; corrupt: logged and ignored). Writes nothing.
Result<Credentials> load_credentials(const std::filesystem::path& data_dir, const KdfParams& params);
Result<Credentials> load_credentials(const std::filesystem::path& data_dir, const KdfParams& params,
                                     const WallClock& clock, RandomSource& random);

// Whether the tick should rotate: a non-zero period has fully elapsed since `created_at_ms`
// (a clock set back before it counts as not due).
bool rotation_due(const Credentials& credentials, std::int64_t now_ms);

// Replaces the session password and its verifier together, only once the new verifier
// exists; returns the new text (never logged).
Result<std::string> rotate_session_password(Credentials& credentials);

// Checks the policy (at least 16 characters), writes `unattended.phc` (owner only) and
// installs the verifier; on any failure the store and the file stay as they were.
// `before_replacing` is given the new file, complete, before it takes the old one's place
// (platform::write_file_atomic); its failure is the call's.
Status enable_unattended(Credentials& credentials, std::string_view password,
                         const platform::BeforeRename& before_replacing = {});

// Draws a code valid for 600 s, adds it to the codes file and to the list, and returns
// the new record (never null on success). Nothing is added when either step fails.
// This is the whole of the `--codigo-unico` action apart from printing.
Result<const OneTimeCodeRecord*> issue_one_time_code(Credentials& credentials, bool control_allowed);

// Marks the code `verifier_for_kind` picks at `now_ms` as used and removes it from the
// codes file; nothing happens when no code is live.
void consume_one_time_code(Credentials& credentials, std::int64_t now_ms);

// The verifier that answers `kind` at `now_ms`: the session password's (always), the
// unattended one (when enabled), the oldest live one-time code's; nullptr when none. The
// pointer is valid until the store next changes.
const Verifier* verifier_for_kind(const Credentials& credentials, CredentialKind kind, std::int64_t now_ms);

// Takes the live codes of the codes file that the list lacks, and removes from the file
// the codes that are expired or were used here. Call before answering a one-time request.
// It never waits for the codes file's lock: while another process holds it the file is
// only read, and the removal waits for a later sync.
void sync_one_time_codes(Credentials& credentials, std::int64_t now_ms);

// The 5-second tick: drops used and expired codes from the list (keeping the order of
// the rest), then syncs with the codes file.
void prune_one_time_codes(Credentials& credentials, std::int64_t now_ms);

}  // namespace quelto::crypto
