#include "crypto/lockout.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace quelto::crypto {
namespace {

constexpr std::int64_t kT0 = 1'700'000'000'000;
constexpr std::int64_t kSecond = 1000;

class Lockout : public ::testing::Test {
 protected:
  testing::TempDir dir{"quelto-cred"};
  LockoutRegistry registry = load_lockout_registry(dir.path());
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
  for (int i = 0; i < 3; ++i) record_failed_attempt(registry, "gone", kT0);
  record_failed_attempt(registry, "two", kT0 - 86400 * kSecond);
  record_failed_attempt(registry, "two", kT0 - 86400 * kSecond);
  for (int i = 0; i < 3; ++i) record_failed_attempt(registry, "recent", kT0 + 1);
  ASSERT_TRUE(save_lockout_registry(registry));

  prune_lockout_registry(registry, kT0 + 300 * kSecond);  // exactly 300 s after "gone"
  EXPECT_FALSE(registry.entries.contains("gone"));
  EXPECT_TRUE(registry.entries.contains("two"));
  EXPECT_TRUE(registry.entries.contains("recent"));  // 299.999 s old
  EXPECT_TRUE(load_lockout_registry(dir.path()).entries.contains("gone"));  // the file still lists it

  clear_failed_attempts(registry, "two");
  clear_failed_attempts(registry, "never-seen");
  ASSERT_TRUE(save_lockout_registry(registry));
  const auto reloaded = load_lockout_registry(dir.path());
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
      {R"({"a":[2,5],"b":{"fallos":1,"ultimo_ms":7,"x":true}})", {{"a", {2, 5}}, {"b", {1, 7}}}},
      {" \n{\"a\":{\"ultimo_ms\":1500,\"fallos\":3}}\t", {{"a", {3, 1500}}}},
      {R"({"a":{"fallos":1,"ultimo_ms":1},"a":{"fallos":2,"ultimo_ms":2}})", {{"a", {2, 2}}}},  // last wins
      {R"({"a":{"fallos":1}})", {}},
      {R"({"a":{"fallos":1,"ultimo_ms":7},})", {}},
      {R"({"a":{"fallos":-1,"ultimo_ms":7}})", {}},
      {R"({"a":{"fallos":4294967296,"ultimo_ms":7}})", {}},
      {R"({"a":{"fallos":1.0,"ultimo_ms":7}})", {}},
      {R"({"a":{"fallos":1,"ultimo_ms":7e3}})", {}},
      {R"({"a":{"fallos":1,"fallos":1,"ultimo_ms":7}})", {}},
      {R"({"a":[2,5,1]})", {}},
      {R"({"a":[2]})", {}},
      {R"({"ok":{"fallos":1,"ultimo_ms":7},"bad":{"fallos":"1","ultimo_ms":7}})", {}},  // the whole file goes
      {R"([{"fallos":1,"ultimo_ms":7}])", {}},
      {R"({"a":{"fallos":1,"ultimo_ms":7}} x)", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::write_text(dir / "lockout.json", c.text);
    EXPECT_EQ(load_lockout_registry(dir.path()).entries, c.entries);
  }
  std::filesystem::remove(dir / "lockout.json");
  EXPECT_TRUE(load_lockout_registry(dir.path()).entries.empty());
}

TEST_F(Lockout, FarFutureLastFailureLoadsAndStaysLocked) {
  testing::write_text(dir / "lockout.json", R"({"a":{"fallos":3,"ultimo_ms":18446744073709551615}})");
  auto far = load_lockout_registry(dir.path());
  ASSERT_TRUE(far.entries.contains("a"));
  EXPECT_TRUE(is_locked_out(far, "a", kT0));
  prune_lockout_registry(far, kT0);
  EXPECT_TRUE(far.entries.contains("a"));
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
