#pragma once
// The failed-attempt lockout: per viewer, the count of failed credential proofs and the
// time of the last one. Three failures refuse the viewer for 300 s after the last; a
// success clears the count. Kept in `lockout.json` across restarts.
//
// A viewer is named by its `viewer_key` (the nine digits of its device ID, or the empty
// text), never by the text its request carried: one viewer, one entry, whatever spelling
// the sender chose. With the bound below the file stays well inside what its reader takes.
//
// Only the service loop's task uses the registry; it takes no lock.
//
// A party that can register fresh viewer IDs leaves one entry per ID, and counts below
// three never expire; so the registry holds at most `kLockoutMaxViewers` viewers, and a
// failure that would pass that drops the viewers that say least: the fewest failures
// first (a lock whose window is over counting as none), among them the oldest last
// failure. A viewer whose lock is running is never dropped, nor the one just counted.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quelto::crypto {

inline constexpr std::uint32_t kLockoutThreshold = 3;
inline constexpr std::int64_t kLockoutWindowMs = 300'000;
inline constexpr std::string_view kLockoutFileName = "lockout.json";
inline constexpr std::size_t kLockoutMaxViewers = 10'000;

struct LockoutEntry {
  std::uint32_t fallos = 0;
  std::int64_t last_failure_ms = 0;  // Unix ms
  bool operator==(const LockoutEntry&) const = default;
};

struct LockoutRegistry {
  std::filesystem::path path;
  std::map<std::string, LockoutEntry, std::less<>> entries;  // by `viewer_key`
};

// Reads `lockout.json` of the data directory; never fails: a missing or invalid file gives
// an empty registry, silently. Entries come back under their `viewer_key`, names that are
// no device ID dropped. Of several spellings of one device ID (an older agent's file) the
// viewer keeps one whole entry, judged at the wall-clock time `now_ms`: the running lock
// that runs longest, else the one with the most failures still within their window (a
// count below 3 never runs out, a lock whose window is over holds none).
LockoutRegistry load_lockout_registry(const std::filesystem::path& data_dir, std::int64_t now_ms);

// Writes the whole registry; errors "serializando el registro de bloqueos" or
// "escribiendo <path>".
Status save_lockout_registry(const LockoutRegistry& registry);

// 3 or more failures, the last less than 300 s before `now_ms`.
bool is_locked_out(const LockoutRegistry& registry, std::string_view visor, std::int64_t now_ms);

// 3 minus the failures, never below 0; the time of the last failure plays no part.
std::uint32_t remaining_attempts(const LockoutRegistry& registry, std::string_view visor);

// Counts one failure at `now_ms` (a count whose lockout has run out starts again) and
// returns the new count; then makes room down to `kLockoutMaxViewers` viewers (a file
// written by an older agent may hold far more). Memory only.
std::uint32_t record_failed_attempt(LockoutRegistry& registry, std::string_view visor, std::int64_t now_ms);

void clear_failed_attempts(LockoutRegistry& registry, std::string_view visor);

// The 5-second tick: drops entries whose lockout has run out; counts below 3 stay.
// Memory only.
void prune_lockout_registry(LockoutRegistry& registry, std::int64_t now_ms);

}  // namespace quelto::crypto
