#include "crypto/lockout.hpp"

#include <array>
#include <limits>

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

Result<std::map<std::string, LockoutEntry, std::less<>>> parse_registry(std::string_view text) {
  auto root = json::parse(text, json::kViewerStoreFile);
  if (!root) return fail(root.error());
  if (!root->is_object()) return quelto::fail("lockout.json no es un objeto");
  std::map<std::string, LockoutEntry, std::less<>> entries;
  for (std::size_t i = 0; i < root->size(); ++i) {
    auto entry = read_registro(root->items()[i]);
    if (!entry) return fail(entry.error());
    entries.insert_or_assign(root->keys()[i], *entry);  // a repeated viewer: the last one wins
  }
  return entries;
}

}  // namespace

LockoutRegistry load_lockout_registry(const std::filesystem::path& data_dir) {
  LockoutRegistry registry{data_dir / kLockoutFileName, {}};
  if (auto text = platform::read_file(registry.path)) {
    if (auto entries = parse_registry(*text)) registry.entries = std::move(*entries);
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
  return entry.fallos;
}

void clear_failed_attempts(LockoutRegistry& registry, std::string_view visor) {
  if (const auto it = registry.entries.find(visor); it != registry.entries.end()) registry.entries.erase(it);
}

void prune_lockout_registry(LockoutRegistry& registry, std::int64_t now_ms) {
  std::erase_if(registry.entries,
                [&](const auto& item) { return item.second.fallos >= kLockoutThreshold && window_over(item.second, now_ms); });
}

}  // namespace quelto::crypto
