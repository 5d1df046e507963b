#include "crypto/lockout.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>
#include <vector>

#include "common/json.hpp"
#include "crypto/identity.hpp"
#include "platform/files.hpp"

namespace quelto::crypto {

namespace {

constexpr std::array<std::string_view, 2> kRegistroFields = {"fallos", "ultimo_ms"};

// The end of an entry's lockout window; a last failure so far ahead that the sum does not
// fit stays locked rather than expiring early.
std::int64_t window_end(const LockoutEntry& entry) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  return entry.last_failure_ms > kMax - kLockoutWindowMs ? kMax : entry.last_failure_ms + kLockoutWindowMs;
}

bool window_over(const LockoutEntry& entry, std::int64_t now_ms) { return window_end(entry) <= now_ms; }

bool lock_running(const LockoutEntry& entry, std::int64_t now_ms) {
  return entry.fallos >= kLockoutThreshold && !window_over(entry, now_ms);
}

// What an entry still holds against its viewer: a lock whose window is over holds
// nothing, since the viewer's next failure counts from 1 again.
std::uint32_t live_failures(const LockoutEntry& entry, std::int64_t now_ms) {
  return entry.fallos >= kLockoutThreshold && window_over(entry, now_ms) ? 0 : entry.fallos;
}

// Drops viewers until the registry is back at its bound or only running locks and
// `keep` are left. One pass and a partial sort: after loading an older, larger file the
// first failure may have to drop most of it.
void make_room(LockoutRegistry& registry, std::string_view keep, std::int64_t now_ms) {
  auto& entries = registry.entries;
  if (entries.size() <= kLockoutMaxViewers) return;
  using Iter = decltype(registry.entries)::iterator;
  std::vector<Iter> droppable;
  droppable.reserve(entries.size());
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->first != keep && !lock_running(it->second, now_ms)) droppable.push_back(it);
  }
  const std::size_t excess = std::min(entries.size() - kLockoutMaxViewers, droppable.size());
  const auto goes_first = [now_ms](Iter a, Iter b) {
    return std::tuple(live_failures(a->second, now_ms), a->second.last_failure_ms, std::string_view(a->first)) <
           std::tuple(live_failures(b->second, now_ms), b->second.last_failure_ms, std::string_view(b->first));
  };
  const auto cut = droppable.begin() + static_cast<std::ptrdiff_t>(excess);
  std::nth_element(droppable.begin(), cut, droppable.end(), goes_first);
  for (auto it = droppable.begin(); it != cut; ++it) entries.erase(*it);
}

Result<LockoutEntry> read_registro(const json::Node& node) {
  auto record = json::Record::read(node, kRegistroFields);
  if (!record) return fail(record.error());
  auto fallos = record->integer<std::uint32_t>(0);
  if (!fallos) return fail(fallos.error());
  auto ultimo = record->integer<std::uint64_t>(1);
  if (!ultimo) return fail(ultimo.error());
  // Beyond the year 292 million: kept as the latest representable time.
  const std::uint64_t max = std::numeric_limits<std::int64_t>::max();
  return LockoutEntry{*fallos, static_cast<std::int64_t>(std::min(*ultimo, max))};
}

using Entries = std::map<std::string, LockoutEntry, std::less<>>;

// Whether `a` says more against its viewer than `b` at `now_ms`: a running lock beats
// anything else, and of two running locks the one that runs longer; otherwise the more
// failures still within their window (a count below three never runs out, a lock whose
// window is over holds none). The remaining ties go to the later failure, then to the
// higher count, so the choice does not hang on the order of the spellings.
bool says_more(const LockoutEntry& a, const LockoutEntry& b, std::int64_t now_ms) {
  const bool a_runs = lock_running(a, now_ms), b_runs = lock_running(b, now_ms);
  if (a_runs != b_runs) return a_runs;
  const std::int64_t a_weight = a_runs ? window_end(a) : live_failures(a, now_ms);
  const std::int64_t b_weight = b_runs ? window_end(b) : live_failures(b, now_ms);
  return std::tuple(a_weight, a.last_failure_ms, a.fallos) > std::tuple(b_weight, b.last_failure_ms, b.fallos);
}

// An older agent kept each spelling of a viewer's device ID apart. Its spellings are one
// viewer again, which keeps the one entry of them that says most at `now_ms`, whole: a
// count from one spelling with the time of another could make a lock that never ran (3
// failures 299 s ago and 1 now are no fresh lock). Names that are no device ID can never
// be looked up now.
Entries by_viewer_key(const Entries& stored, std::int64_t now_ms) {
  Entries entries;
  for (const auto& [name, entry] : stored) {
    auto key = stored_viewer_key(name);
    if (!key) continue;
    auto [it, added] = entries.try_emplace(std::move(*key), entry);
    if (!added && says_more(entry, it->second, now_ms)) it->second = entry;
  }
  return entries;
}

Result<Entries> parse_registry(std::string_view text, std::int64_t now_ms) {
  auto root = json::parse(text, json::kViewerStoreFile);
  if (!root) return fail(root.error());
  if (!root->is_object()) return quelto::fail("lockout.json no es un objeto");
  Entries stored;
  for (std::size_t i = 0; i < root->size(); ++i) {
    auto entry = read_registro(root->items()[i]);
    if (!entry) return fail(entry.error());
    stored.insert_or_assign(root->keys()[i], *entry);  // a repeated name: the last one wins
  }
  return by_viewer_key(stored, now_ms);
}

}  // namespace

LockoutRegistry load_lockout_registry(const std::filesystem::path& data_dir, std::int64_t now_ms) {
  LockoutRegistry registry{data_dir / kLockoutFileName, {}};
  if (auto text = platform::read_file(registry.path)) {
    if (auto entries = parse_registry(*text, now_ms)) registry.entries = std::move(*entries);
  }
  return registry;
}

Status save_lockout_registry(const LockoutRegistry& registry) {
  json::Value root = json::Value::object();
  for (const auto& [visor, entry] : registry.entries) {
    root[visor] = {{"fallos", entry.fallos}, {"ultimo_ms", static_cast<std::uint64_t>(std::max<std::int64_t>(entry.last_failure_ms, 0))}};
  }
  // The writer sorts keys, which puts "fallos" before "ultimo_ms" as the file wants.
  auto text = json::write(root);
  if (!text) return fail(std::move(text.error()).context("serializando el registro de bloqueos"));
  return write_file_with_context(registry.path, *text, platform::FileAccess::owner_only);
}

bool is_locked_out(const LockoutRegistry& registry, std::string_view visor, std::int64_t now_ms) {
  const auto it = registry.entries.find(visor);
  return it != registry.entries.end() && it->second.fallos >= kLockoutThreshold && now_ms < window_end(it->second);
}

std::uint32_t remaining_attempts(const LockoutRegistry& registry, std::string_view visor) {
  const auto it = registry.entries.find(visor);
  if (it == registry.entries.end()) return kLockoutThreshold;
  return it->second.fallos >= kLockoutThreshold ? 0 : kLockoutThreshold - it->second.fallos;
}

std::uint32_t record_failed_attempt(LockoutRegistry& registry, std::string_view visor, std::int64_t now_ms) {
  auto it = registry.entries.find(visor);
  if (it == registry.entries.end()) it = registry.entries.emplace(std::string(visor), LockoutEntry{0, now_ms}).first;
  LockoutEntry& entry = it->second;
  if (entry.fallos >= kLockoutThreshold && window_over(entry, now_ms)) entry.fallos = 0;
  if (entry.fallos < std::numeric_limits<std::uint32_t>::max()) ++entry.fallos;
  entry.last_failure_ms = now_ms;
  const std::uint32_t count = entry.fallos;
  make_room(registry, visor, now_ms);
  return count;
}

void clear_failed_attempts(LockoutRegistry& registry, std::string_view visor) {
  if (const auto it = registry.entries.find(visor); it != registry.entries.end()) registry.entries.erase(it);
}

void prune_lockout_registry(LockoutRegistry& registry, std::int64_t now_ms) {
  std::erase_if(registry.entries,
                [&](const auto& item) { return item.second.fallos >= kLockoutThreshold && window_over(item.second, now_ms); });
}

}  // namespace quelto::crypto
