#include "crypto/lockout.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "fixtures.hpp"

namespace quelto::crypto {
namespace {

constexpr std::int64_t kT0 = 1'700'000'000'000;
constexpr std::int64_t kSecond = 1000;

class Lockout : public ::testing::Test {
 protected:
  testing::TempDir dir{"quelto-cred"};
  LockoutRegistry registry = load_lockout_registry(dir.path(), kT0);
};

TEST_F(Lockout, ThreeFailuresLockForThreeHundredSecondsAfterTheLast) {
  EXPECT_EQ(remaining_attempts(registry, "123456789"), 3u);
  EXPECT_EQ(record_failed_attempt(registry, "123456789", kT0), 1u);
  EXPECT_EQ(remaining_attempts(registry, "123456789"), 2u);
  EXPECT_EQ(record_failed_attempt(registry, "123456789", kT0 + 10 * kSecond), 2u);
  EXPECT_EQ(remaining_attempts(registry, "123456789"), 1u);
  EXPECT_FALSE(is_locked_out(registry, "123456789", kT0 + 20 * kSecond));
  const std::int64_t third = kT0 + 20 * kSecond;
  EXPECT_EQ(record_failed_attempt(registry, "123456789", third), 3u);
  EXPECT_EQ(remaining_attempts(registry, "123456789"), 0u);

  EXPECT_TRUE(is_locked_out(registry, "123456789", third));
  EXPECT_TRUE(is_locked_out(registry, "123456789", third + 300 * kSecond - 1));
  EXPECT_FALSE(is_locked_out(registry, "123456789", third + 300 * kSecond));
  // Between the end of the window and the pruning: not locked, yet no attempt left.
  EXPECT_EQ(remaining_attempts(registry, "123456789"), 0u);
  EXPECT_FALSE(is_locked_out(registry, "987654321", third));  // viewers are independent
}

TEST_F(Lockout, ACountPastItsWindowStartsAgain) {
  for (int i = 0; i < 3; ++i) record_failed_attempt(registry, "v", kT0);
  EXPECT_EQ(record_failed_attempt(registry, "v", kT0 + 299 * kSecond), 4u);  // a new window from here
  EXPECT_TRUE(is_locked_out(registry, "v", kT0 + 500 * kSecond));
  EXPECT_EQ(record_failed_attempt(registry, "v", kT0 + 599 * kSecond), 1u);
}

TEST_F(Lockout, CountsBelowThreeNeverExpire) {
  record_failed_attempt(registry, "v", kT0 - 86400 * kSecond);
  record_failed_attempt(registry, "v", kT0 - 86400 * kSecond);
  prune_lockout_registry(registry, kT0);
  EXPECT_EQ(record_failed_attempt(registry, "v", kT0), 3u);
  EXPECT_TRUE(is_locked_out(registry, "v", kT0));
}

TEST_F(Lockout, TickPrunesInMemoryOnlyAndASaveAfterASuccessForgetsTheViewer) {
  constexpr std::string_view kGone = "111111111", kTwo = "222222222", kRecent = "333333333";
  for (int i = 0; i < 3; ++i) record_failed_attempt(registry, kGone, kT0);
  record_failed_attempt(registry, kTwo, kT0 - 86400 * kSecond);
  record_failed_attempt(registry, kTwo, kT0 - 86400 * kSecond);
  for (int i = 0; i < 3; ++i) record_failed_attempt(registry, kRecent, kT0 + 1);
  ASSERT_TRUE(save_lockout_registry(registry));

  prune_lockout_registry(registry, kT0 + 300 * kSecond);  // exactly 300 s after kGone
  EXPECT_FALSE(registry.entries.contains(kGone));
  EXPECT_TRUE(registry.entries.contains(kTwo));
  EXPECT_TRUE(registry.entries.contains(kRecent));  // 299.999 s old
  EXPECT_TRUE(load_lockout_registry(dir.path(), kT0 + 300 * kSecond).entries.contains(kGone));  // the file still lists it

  clear_failed_attempts(registry, kTwo);
  clear_failed_attempts(registry, "444444444");
  ASSERT_TRUE(save_lockout_registry(registry));
  const auto reloaded = load_lockout_registry(dir.path(), kT0 + 300 * kSecond);
  EXPECT_EQ(reloaded.entries, registry.entries);
  EXPECT_EQ(reloaded.entries.size(), 1u);
}

TEST_F(Lockout, FileFormat) {
  ASSERT_TRUE(save_lockout_registry(registry));
  EXPECT_EQ(testing::read_text(dir / "lockout.json"), "{}");

  record_failed_attempt(registry, "123456789", 1500);
  record_failed_attempt(registry, "123456789", 1500);
  record_failed_attempt(registry, "", kT0);  // requests without `from` share one entry
  ASSERT_TRUE(save_lockout_registry(registry));
  EXPECT_EQ(testing::read_text(dir / "lockout.json"),
            R"({"":{"fallos":1,"ultimo_ms":1700000000000},"123456789":{"fallos":2,"ultimo_ms":1500}})");
}

TEST_F(Lockout, LoadingTable) {
  struct Case {
    const char* text;
    std::map<std::string, LockoutEntry, std::less<>> entries;
  };
  const Case cases[] = {
      {R"({"111111111":[2,5],"222222222":{"fallos":1,"ultimo_ms":7,"x":true}})",
       {{"111111111", {2, 5}}, {"222222222", {1, 7}}}},
      {" \n{\"111111111\":{\"ultimo_ms\":1500,\"fallos\":3}}\t", {{"111111111", {3, 1500}}}},
      // A repeated name: the last one wins.
      {R"({"111111111":{"fallos":1,"ultimo_ms":1},"111111111":{"fallos":2,"ultimo_ms":2}})", {{"111111111", {2, 2}}}},
      {R"({"111111111":{"fallos":1}})", {}},
      {R"({"111111111":{"fallos":1,"ultimo_ms":7},})", {}},
      {R"({"111111111":{"fallos":-1,"ultimo_ms":7}})", {}},
      {R"({"111111111":{"fallos":4294967296,"ultimo_ms":7}})", {}},
      {R"({"111111111":{"fallos":1.0,"ultimo_ms":7}})", {}},
      {R"({"111111111":{"fallos":1,"ultimo_ms":7e3}})", {}},
      {R"({"111111111":{"fallos":1,"fallos":1,"ultimo_ms":7}})", {}},
      {R"({"111111111":[2,5,1]})", {}},
      {R"({"111111111":[2]})", {}},
      // One bad entry: the whole file goes.
      {R"({"333333333":{"fallos":1,"ultimo_ms":7},"444444444":{"fallos":"1","ultimo_ms":7}})", {}},
      {R"([{"fallos":1,"ultimo_ms":7}])", {}},
      {R"({"111111111":{"fallos":1,"ultimo_ms":7}} x)", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::write_text(dir / "lockout.json", c.text);
    EXPECT_EQ(load_lockout_registry(dir.path(), kT0).entries, c.entries);
  }
  std::filesystem::remove(dir / "lockout.json");
  EXPECT_TRUE(load_lockout_registry(dir.path(), kT0).entries.empty());
}

// A file written before viewers were named by their canonical device ID: each spelling had
// an entry of its own. They are one viewer again, which keeps one of its spellings' entries
// whole (here the running lock); keys that name no viewer any more go.
TEST_F(Lockout, AnOlderFileOfMixedSpellingsLoadsMergedPerViewer) {
  testing::write_text(dir / "lockout.json",
                      R"({"123456789":{"fallos":1,"ultimo_ms":900}," 123456789":{"fallos":3,"ultimo_ms":100},)"
                      R"("123-456-789":[2,500],"\t1.2.3 4-5-6 789":[1,50],)"
                      R"("987.654.321":[1,2],"":[2,5],"abc":[3,7],"12345678":[3,7],"1234567890":[3,7]})");
  registry = load_lockout_registry(dir.path(), 1000);
  EXPECT_EQ(registry.entries, (std::map<std::string, LockoutEntry, std::less<>>{
                                  {"", {2, 5}}, {"123456789", {3, 100}}, {"987654321", {1, 2}}}));
  EXPECT_TRUE(is_locked_out(registry, "123456789", 100 + 300 * kSecond - 1));
  EXPECT_FALSE(is_locked_out(registry, "123456789", 100 + 300 * kSecond));  // not from the 900 of another spelling

  ASSERT_TRUE(save_lockout_registry(registry));
  EXPECT_EQ(testing::read_text(dir / "lockout.json"),
            R"({"":{"fallos":2,"ultimo_ms":5},"123456789":{"fallos":3,"ultimo_ms":100},)"
            R"("987654321":{"fallos":1,"ultimo_ms":2}})");
}

// Which entry of a viewer's spellings the load keeps, judged at the time of loading: one
// whole entry, never the count of one with the time of another (3 failures and a later
// single failure must not make a fresh five-minute lock). A running lock stays, the one that
// runs longest if several; else the most failures still within their window, a count below
// 3 never running out and a lock whose window is over counting as none.
TEST_F(Lockout, SpellingsOfOneViewerKeepOneWholeEntry) {
  struct Stored {
    const char* spelling;
    std::uint32_t fallos;
    std::int64_t ms_before_load;  // the last failure; negative: after the load (a clock set back)
  };
  struct Case {
    const char* what;
    std::vector<Stored> stored;
    std::size_t kept;  // the index of the entry the viewer keeps, with its own time
    bool locked;       // at the load
    std::uint32_t left;
  };
  const Case cases[] = {
      {"3 failures 299 s before 1 failure, loaded a second after it: the lock is over, the 1 stays",
       {{"123456789", 3, 300 * kSecond}, {"123 456 789", 1, kSecond}}, 1, false, 2},
      {"the same in the other order", {{"123-456-789", 1, kSecond}, {"123456789", 3, 300 * kSecond}}, 0, false, 2},
      {"the same loaded at the moment of the 1: the lock runs its last second, not five minutes",
       {{"123456789", 3, 299 * kSecond}, {"123 456 789", 1, 0}}, 0, true, 0},
      {"a running lock and a later, lower count: the lock with its own time",
       {{"123456789", 3, 100 * kSecond}, {"123-456-789", 2, 10 * kSecond}}, 0, true, 0},
      {"the same in the other order", {{"123 456 789", 1, 0}, {"123456789", 4, 200 * kSecond}}, 1, true, 0},
      {"two running locks: the later", {{"123456789", 3, 250 * kSecond}, {"123.456.789", 5, 20 * kSecond}}, 1, true, 0},
      {"two running locks: the later even with fewer failures",
       {{"123456789", 7, 100 * kSecond}, {"123 456 789", 3, 50 * kSecond}}, 1, true, 0},
      {"a lock from a clock set back runs longest",
       {{"123456789", 3, 10 * kSecond}, {"123-456-789", 3, -60 * kSecond}}, 1, true, 0},
      {"an expired lock and a count of 2: the 2 with its own time",
       {{"123456789", 3, 300 * kSecond}, {"123-456-789", 2, 86'400 * kSecond}}, 1, false, 1},
      {"an expired lock of more than 3 and an older 1", {{"123 456 789", 1, 3'600 * kSecond}, {"123456789", 9, 301 * kSecond}},
       0, false, 2},
      {"two counts below 3: the higher, however old", {{"123456789", 1, 5 * kSecond}, {"123-456-789", 2, 86'400 * kSecond}},
       1, false, 1},
      {"counts are not added", {{"123456789", 2, 10 * kSecond}, {"123 456 789", 1, 5 * kSecond}}, 0, false, 1},
      {"equal counts: the later failure", {{"123456789", 2, 50 * kSecond}, {"123-456-789", 2, 100 * kSecond}}, 0, false, 1},
      {"two expired locks: the later, which holds nothing either",
       {{"123456789", 5, 301 * kSecond}, {"123.456.789", 3, 400 * kSecond}}, 0, false, 0},
      {"a repeated name: its last occurrence, before any merging",
       {{"123456789", 3, 100 * kSecond}, {"123456789", 1, 0}}, 1, false, 2},
      {"three spellings", {{"123456789", 1, 0}, {"123 456 789", 3, 300 * kSecond}, {"1-2-3-4-5-6-7-8-9", 2, 86'400 * kSecond}},
       2, false, 1},
  };
  constexpr std::int64_t kLoad = kT0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = "{";
    for (const auto& s : c.stored) {
      if (text.size() > 1) text += ',';
      text += "\"" + std::string(s.spelling) + "\":[" + std::to_string(s.fallos) + "," +
              std::to_string(kLoad - s.ms_before_load) + "]";
    }
    testing::write_text(dir / "lockout.json", text + "}");
    const auto loaded = load_lockout_registry(dir.path(), kLoad);
    const Stored& kept = c.stored[c.kept];
    EXPECT_EQ(loaded.entries, (std::map<std::string, LockoutEntry, std::less<>>{
                                  {"123456789", {kept.fallos, kLoad - kept.ms_before_load}}}));
    EXPECT_EQ(is_locked_out(loaded, "123456789", kLoad), c.locked);
    EXPECT_EQ(remaining_attempts(loaded, "123456789"), c.left);
  }
}

// Keys are nine digits (or empty) and the registry keeps about `kLockoutMaxViewers`
// viewers, so however large its values the file stays far inside what its reader takes:
// no registry the agent writes is forgotten at the next start.
TEST_F(Lockout, AFullRegistryOfTheLargestValuesStaysWithinWhatItsReaderTakes) {
  constexpr LockoutEntry kLargest{std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::int64_t>::max()};
  registry.entries[""] = kLargest;
  for (std::size_t i = 1; i < kLockoutMaxViewers; ++i) registry.entries[std::to_string(999'999'999 - i)] = kLargest;
  ASSERT_EQ(registry.entries.size(), kLockoutMaxViewers);
  ASSERT_TRUE(save_lockout_registry(registry));
  const auto bytes = std::filesystem::file_size(dir / "lockout.json");
  EXPECT_LT(bytes, json::kViewerStoreFile.max_bytes / 64) << bytes;
  EXPECT_EQ(load_lockout_registry(dir.path(), kT0).entries, registry.entries);
}

TEST_F(Lockout, FarFutureLastFailureLoadsAndStaysLocked) {
  testing::write_text(dir / "lockout.json", R"({"111111111":{"fallos":3,"ultimo_ms":18446744073709551615}})");
  auto far = load_lockout_registry(dir.path(), kT0);
  ASSERT_TRUE(far.entries.contains("111111111"));
  EXPECT_TRUE(is_locked_out(far, "111111111", kT0));
  prune_lockout_registry(far, kT0);
  EXPECT_TRUE(far.entries.contains("111111111"));
}

// A party that registers fresh viewer IDs and fails one proof with each must not grow the
// file without end (every failure rewrites it on the service loop, and a file past the
// reader's size is forgotten whole, locks included).
TEST_F(Lockout, AnOlderFileOfFiftyThousandViewersShrinksAtTheNextFailureAndKeepsItsLocks) {
  constexpr int kViewers = 50'000;
  constexpr int kLocked = 150;
  constexpr int kTwice = 2'000;
  std::string text = "{";
  std::vector<std::string> locked;
  for (int i = 0; i < kViewers; ++i) {
    const std::string visor = std::to_string(100'000'000 + i);
    // A running lock every so often, an expired one beside it, and a band of two failures.
    std::uint32_t fallos = 1;
    std::int64_t last = kT0 - 86'400 * kSecond + i * 1000;
    if (i % 300 == 7 && std::ssize(locked) < kLocked) {
      fallos = 3 + static_cast<std::uint32_t>(i % 2);
      last = kT0 - 299 * kSecond;
      locked.push_back(visor);
    } else if (i % 300 == 8) {
      fallos = 3;
      last = kT0 - 300 * kSecond;
    } else if (i >= 10'000 && i < 10'000 + kTwice) {
      fallos = 2;
      last = kT0 - 2 * 86'400 * kSecond;  // older than every single failure
    }
    if (i > 0) text += ',';
    text += "\"" + visor + "\":{\"fallos\":" + std::to_string(fallos) + ",\"ultimo_ms\":" + std::to_string(last) + "}";
  }
  text += "}";
  testing::write_text(dir / "lockout.json", text);
  ASSERT_EQ(std::ssize(locked), kLocked);
  registry = load_lockout_registry(dir.path(), kT0);
  ASSERT_EQ(registry.entries.size(), static_cast<std::size_t>(kViewers));

  EXPECT_EQ(record_failed_attempt(registry, "999999999", kT0), 1u);
  EXPECT_EQ(registry.entries.size(), kLockoutMaxViewers);
  for (const auto& visor : locked) {
    ASSERT_TRUE(is_locked_out(registry, visor, kT0)) << visor;
    EXPECT_EQ(remaining_attempts(registry, visor), 0u);
  }
  EXPECT_EQ(remaining_attempts(registry, "999999999"), 2u);
  // After the locks and the newcomer, two failures outrank one however old; among single
  // failures the latest stay.
  EXPECT_TRUE(registry.entries.contains("100010000"));
  EXPECT_TRUE(registry.entries.contains(std::to_string(100'000'000 + kViewers - 1)));
  EXPECT_FALSE(registry.entries.contains("100000000"));
  std::size_t expired = 0;
  for (const auto& [visor, entry] : registry.entries) expired += entry.fallos >= 3 && !is_locked_out(registry, visor, kT0);
  EXPECT_EQ(expired, 0u);

  ASSERT_TRUE(save_lockout_registry(registry));
  const auto restarted = load_lockout_registry(dir.path(), kT0);
  EXPECT_EQ(restarted.entries, registry.entries);
  EXPECT_TRUE(is_locked_out(restarted, locked.front(), kT0 + 1));  // still refused after a restart
  EXPECT_LT(std::filesystem::file_size(dir / "lockout.json"), std::uintmax_t{1} << 20);
}

TEST_F(Lockout, WhoIsDroppedWhenTheRegistryIsFull) {
  struct Seen {
    const char* visor;
    std::uint32_t fallos;
    std::int64_t seconds_ago;
  };
  struct Case {
    const char* what;
    std::vector<Seen> seen;
    const char* failing;
    std::optional<std::string> dropped;  // none: nothing may go
  };
  const Case cases[] = {
      {"fewer failures go before older ones", {{"a", 1, 10}, {"b", 2, 86'400}}, "n", "a"},
      {"the oldest of equal counts", {{"a", 1, 10}, {"b", 1, 20}, {"c", 1, 15}}, "n", "b"},
      {"equal count and time: the first viewer text", {{"b", 2, 10}, {"a", 2, 10}}, "n", "a"},
      {"a count below three does not expire", {{"a", 2, 30 * 86'400}, {"b", 2, 10}}, "n", "a"},
      {"a lock whose window is over holds nothing", {{"a", 1, 10}, {"b", 3, 300}}, "n", "b"},
      {"a lock of more than three past its window too", {{"a", 1, 10}, {"b", 7, 301}}, "n", "b"},
      {"a running lock outranks a newer count below three", {{"a", 3, 299}, {"b", 2, 10}}, "n", "b"},
      {"the viewer just counted stays, though it has fewest", {{"a", 2, 86'400}}, "n", "a"},
      {"only running locks and the newcomer: nothing goes", {{"a", 3, 1}}, "n", std::nullopt},
      {"a known viewer's failure does not grow the registry", {{"a", 1, 86'400}, {"b", 1, 10}}, "b", std::nullopt},
      {"a known viewer past its window counts again from one and stays", {{"a", 1, 10}, {"b", 3, 400}}, "b",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LockoutRegistry full{dir / "lockout.json", {}};
    for (const auto& s : c.seen) full.entries[s.visor] = {s.fallos, kT0 - s.seconds_ago * kSecond};
    // Running locks fill it to the bound, so a newcomer makes one too many and the one to
    // go must be among the case's viewers.
    const std::size_t fill = kLockoutMaxViewers - full.entries.size();
    for (std::size_t i = 0; i < fill; ++i) full.entries["lock-" + std::to_string(i)] = {3, kT0 - kSecond};
    const auto before = full.entries;

    record_failed_attempt(full, c.failing, kT0);
    EXPECT_TRUE(full.entries.contains(c.failing));
    std::vector<std::string> gone;
    for (const auto& [visor, entry] : before) {
      if (!full.entries.contains(visor)) gone.push_back(visor);
    }
    if (c.dropped) {
      EXPECT_EQ(gone, std::vector<std::string>{*c.dropped});
      EXPECT_EQ(full.entries.size(), kLockoutMaxViewers);
    } else {
      EXPECT_TRUE(gone.empty()) << gone.front();
    }
  }
}

TEST_F(Lockout, AFailedSaveNamesThePath) {
  std::filesystem::create_directory(dir / "lockout.json");  // a folder cannot be replaced by a file
  record_failed_attempt(registry, "a", kT0);
  auto saved = save_lockout_registry(registry);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().outermost(), "escribiendo " + (dir / "lockout.json").string());
  EXPECT_EQ(remaining_attempts(registry, "a"), 2u);  // memory keeps the count
}

}  // namespace
}  // namespace quelto::crypto
