// Files of the data directory, which other processes may have written, and the update
// manifest the update server sends. Input: one byte choosing the file, then its bytes.
//   0 unattended.phc   1 codigos.json (one-time codes)   2 lockout.json   3 trust.json
//   4 device_id        5 device.key                      6 the update manifest
// Properties: a verifier text that reads writes back to the same verifier; a lockout or
// trust file that reads holds viewer keys only (nine digits or the empty text), is saved
// and read back to the same entries, and a failure counted on top keeps its running locks
// within the registry's bound; a lockout file's viewer keeps one whole entry of its
// spellings, locked exactly when one of them runs and otherwise with the most failures
// still within their window; a codes file never gives a code that is not live; a device ID
// that reads writes back to the same ID.

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <map>
#include <vector>

#include "agent/update.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "crypto/credentials.hpp"
#include "crypto/identity.hpp"
#include "crypto/lockout.hpp"
#include "crypto/trust.hpp"
#include "fuzz.hpp"
#include "support/viewer_crypto.hpp"

using namespace quelto;
using namespace quelto::crypto;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr KdfParams kLight{8, 1, 1};

class FixedClock final : public WallClock {
 public:
  std::int64_t now_unix_ms() const override { return kNow; }
};

struct Folder {
  fuzz::ScratchDir scratch{"stored"};
  fs::path dir = scratch.path();
  FixedClock clock;
  testing::ScriptedRandom random{std::vector<std::uint8_t>(64, 0x5A)};
  // A store without unattended access or codes, copied for each run.
  Credentials base = [this] {
    auto c = load_credentials(dir, kLight, clock, random);
    FUZZ_CHECK(c.has_value());
    return std::move(*c);
  }();
};

Folder& folder() {
  static Folder f;
  return f;
}

void put(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void clear(const Folder& f) {
  for (const char* name : {"unattended.phc", "codigos.json", "lockout.json", "trust.json", "device_id", "device.key"}) {
    std::error_code ec;
    fs::remove(f.dir / name, ec);
  }
}

void verifier_text(Folder& f, std::string_view text) {
  if (auto v = parse_phc(text)) {
    auto again = parse_phc(encode_phc(*v));
    FUZZ_CHECK(again.has_value() && *again == *v);
  }
  put(f.dir / kUnattendedFileName, text);
  testing::ScriptedRandom random(std::vector<std::uint8_t>(64, 0x33));
  auto loaded = load_credentials(f.dir, kLight, f.clock, random);
  FUZZ_CHECK(loaded.has_value());  // a corrupt verifier only turns unattended access off
  if (loaded->unattended_verifier) {
    auto v = parse_phc(text::trim_unicode_space(text));
    FUZZ_CHECK(v.has_value() && *v == *loaded->unattended_verifier);
  }
}

void codes_file(Folder& f, std::string_view text) {
  put(f.dir / kOneTimeCodesFileName, text);
  Credentials c = f.base;
  c.clock = &f.clock;
  c.random = &f.random;
  sync_one_time_codes(c, kNow);
  for (const auto& code : c.one_time_codes) FUZZ_CHECK(code.live_at(kNow) && code.verifier.kind == CredentialKind::one_time_code);
  if (const Verifier* v = verifier_for_kind(c, CredentialKind::one_time_code, kNow)) {
    FUZZ_CHECK(v->kind == CredentialKind::one_time_code);
    consume_one_time_code(c, kNow);
  }
  prune_one_time_codes(c, kNow + kOneTimeCodeLifetimeMs);
}

bool runs_at_now(const LockoutEntry& e) {
  return e.fallos >= kLockoutThreshold && e.last_failure_ms > kNow - kLockoutWindowMs;
}

// A lock whose window is over holds no failure; a count below 3 never runs out.
std::uint32_t live_at_now(const LockoutEntry& e) {
  return e.fallos >= kLockoutThreshold && !runs_at_now(e) ? 0 : e.fallos;
}

// The entries of a lockout file that loaded, read apart from the loader and gathered by
// viewer key (of a repeated name the last occurrence).
std::map<std::string, std::vector<LockoutEntry>> spellings_by_viewer(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kFields = {"fallos", "ultimo_ms"};
  auto root = json::parse(text, json::kViewerStoreFile);
  FUZZ_CHECK(root.has_value() && root->is_object());
  std::map<std::string, LockoutEntry> by_name;
  for (std::size_t i = 0; i < root->size(); ++i) {
    auto record = json::Record::read(root->items()[i], kFields);
    FUZZ_CHECK(record.has_value());
    auto fallos = record->integer<std::uint32_t>(0);
    auto ultimo = record->integer<std::uint64_t>(1);
    FUZZ_CHECK(fallos.has_value() && ultimo.has_value());
    constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
    by_name[root->keys()[i]] = {*fallos, static_cast<std::int64_t>(std::min(*ultimo, kMax))};
  }
  std::map<std::string, std::vector<LockoutEntry>> by_viewer;
  for (const auto& [name, entry] : by_name) {
    if (auto key = stored_viewer_key(name)) by_viewer[*key].push_back(entry);
  }
  return by_viewer;
}

void lockout_file(Folder& f, std::string_view text) {
  put(f.dir / kLockoutFileName, text);
  LockoutRegistry registry = load_lockout_registry(f.dir, kNow);
  for (const auto& [visor, entry] : registry.entries) {
    FUZZ_CHECK(stored_viewer_key(visor) == visor);
    (void)is_locked_out(registry, visor, kNow);
    (void)remaining_attempts(registry, visor);
  }
  if (registry.entries.empty()) return;
  // Spellings of one viewer merge whole, never the count of one with the time of another:
  // the running lock that runs longest, else the most failures still within their window.
  const auto spellings = spellings_by_viewer(text);
  FUZZ_CHECK(spellings.size() == registry.entries.size());
  for (const auto& [visor, entry] : registry.entries) {
    const auto& stored = spellings.at(visor);
    FUZZ_CHECK(std::ranges::find(stored, entry) != stored.end());
    FUZZ_CHECK(is_locked_out(registry, visor, kNow) == std::ranges::any_of(stored, runs_at_now));
    for (const auto& e : stored) {
      if (runs_at_now(entry)) {
        FUZZ_CHECK(!runs_at_now(e) || e.last_failure_ms <= entry.last_failure_ms);
      } else {
        FUZZ_CHECK(live_at_now(e) <= live_at_now(entry));
      }
    }
  }
  FUZZ_CHECK(save_lockout_registry(registry).has_value());
  FUZZ_CHECK(load_lockout_registry(f.dir, kNow).entries == registry.entries);
  // The next failure keeps every running lock and the viewer it counts, and past the
  // bound leaves nothing else.
  std::size_t locked = 0;
  for (const auto& [visor, entry] : registry.entries) locked += is_locked_out(registry, visor, kNow);
  constexpr std::string_view kCounted = "999999999";
  LockoutRegistry after = registry;
  record_failed_attempt(after, kCounted, kNow);
  FUZZ_CHECK(after.entries.contains(kCounted));
  for (const auto& [visor, entry] : registry.entries) {
    if (visor != kCounted && is_locked_out(registry, visor, kNow)) FUZZ_CHECK(after.entries.at(visor) == entry);
  }
  FUZZ_CHECK(after.entries.size() <= std::max(kLockoutMaxViewers, locked + 1));
  prune_lockout_registry(registry, kNow);
}

void trust_file(Folder& f, std::string_view text) {
  put(f.dir / kTrustFileName, text);
  TrustTokenStore store = TrustTokenStore::open(f.dir);
  for (const auto& [visor, entry] : store.tokens) {
    FUZZ_CHECK(stored_viewer_key(visor) == visor);
    (void)trust_token_verifier(store, visor, kNow);
  }
  if (store.tokens.empty()) return;
  save_trust_tokens(store);
  FUZZ_CHECK(TrustTokenStore::open(f.dir).tokens == store.tokens);
}

void identity_files(Folder& f, std::string_view bytes, bool key) {
  if (key) {
    put(f.dir / "device.key", bytes);
  } else {
    put(f.dir / "device.key", std::string(32, '\x07'));
    put(f.dir / "device_id", bytes);
  }
  testing::ScriptedRandom random(std::vector<std::uint8_t>(64, 0x44));
  auto identity = load_or_create_identity(f.dir, random);
  if (key) {
    FUZZ_CHECK(identity.has_value() == (bytes.size() == 32));
  } else {
    FUZZ_CHECK(identity.has_value());
    if (identity->device_id) {
      if (auto id = parse_device_id(*identity->device_id)) {
        auto again = parse_device_id(device_id_to_string(*id));
        FUZZ_CHECK(again.has_value() && *again == *id);
      }
    }
  }
  (void)parse_device_id(bytes);
}

void manifest(std::string_view text) {
  auto m = agent::parse_manifest(text);
  if (!m) return;
  (void)agent::is_newer_version(m->version, "0.2.0");
  (void)agent::parse_u32_list(m->version);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t which = in.byte() % 7;
  const std::string_view bytes = in.rest_text();
  Folder& f = folder();
  clear(f);
  switch (which) {
    case 0: verifier_text(f, bytes); break;
    case 1: codes_file(f, bytes); break;
    case 2: lockout_file(f, bytes); break;
    case 3: trust_file(f, bytes); break;
    case 4: identity_files(f, bytes, false); break;
    case 5: identity_files(f, bytes, true); break;
    default: manifest(bytes); break;
  }
  return 0;
}
