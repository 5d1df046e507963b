#include "crypto/credentials.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "common/log.hpp"
#include "fixtures.hpp"
#include "platform/files.hpp"

namespace quelto::crypto {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;

// The light costs keep these tests fast; the derivation itself is checked elsewhere.
constexpr KdfParams kFast = kTrustTokenKdfParams;
constexpr std::int64_t kMinute = 60'000;

class CredentialStore : public ::testing::Test {
 protected:
  Credentials load() {
    auto c = load_credentials(dir.path(), kFast, clock, random);
    EXPECT_TRUE(c) << c.error().to_string();
    return std::move(*c);
  }
  std::int64_t now() const { return clock.now_unix_ms(); }
  fs::path codes_file() const { return dir / "codigos.json"; }

  testing::TempDir dir{"quelto-cred"};
  ManualWallClock clock;
  SeededRandom random{42};
};

TEST_F(CredentialStore, EachLoadMakesANewSessionPasswordAndWritesNothing) {
  const Credentials a = load();
  const Credentials b = load();
  EXPECT_NE(a.session_password_text, b.session_password_text);
  EXPECT_TRUE(std::regex_match(a.session_password_text, std::regex("[0-9a-z]{3}-[0-9a-z]{3}-[0-9a-z]{3}")));
  EXPECT_TRUE(verifier_matches(a.session_verifier, a.session_password_text));
  EXPECT_EQ(a.session_verifier.kind, CredentialKind::session_password);
  EXPECT_EQ(a.created_at_ms, now());
  EXPECT_EQ(a.rotation_period, seconds(86400));
  EXPECT_FALSE(a.unattended_verifier);
  EXPECT_TRUE(a.one_time_codes.empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(verifier_for_kind(a, CredentialKind::session_password, now()), &a.session_verifier);
  EXPECT_EQ(verifier_for_kind(a, CredentialKind::unattended, now()), nullptr);
  EXPECT_EQ(verifier_for_kind(a, CredentialKind::one_time_code, now()), nullptr);
}

TEST_F(CredentialStore, LoadCreatesTheDirectoryOrReportsTheSystemError) {
  ASSERT_TRUE(load_credentials(dir / "a/b/c", kFast, clock, random));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));

  testing::write_text(dir / "file", "x");
  auto blocked = load_credentials(dir / "file/sub", kFast, clock, random);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().chain().size(), 1u);  // no context phrase

  auto bad_costs = load_credentials(dir.path(), KdfParams{8, 0, 1}, clock, random);
  ASSERT_FALSE(bad_costs);
  EXPECT_EQ(bad_costs.error().to_string(), "derivando el verificador de la contraseña de sesión: fallo del KDF");
}

TEST_F(CredentialStore, RotationDueTable) {
  Credentials c = load();
  const std::int64_t t0 = c.created_at_ms;
  struct Case {
    seconds period;
    std::int64_t at;
    bool due;
  };
  const Case cases[] = {
      {seconds(0), t0 + 1000 * 86400 * 365LL, false},
      {hours(1), t0 + 3'600'000 - 1, false},
      {hours(1), t0 + 3'600'000, true},
      {hours(1), t0 - 1, false},  // clock set back before the password was made
      {hours(1), t0 - 3'600'000 * 2, false},
      {seconds(std::numeric_limits<std::int64_t>::max()), t0 + 3'600'000, false},
  };
  for (const auto& k : cases) {
    c.rotation_period = k.period;
    EXPECT_EQ(rotation_due(c, k.at), k.due) << k.period.count() << " " << k.at - t0;
  }
}

TEST_F(CredentialStore, RotationReplacesTextAndVerifierTogether) {
  Credentials c = load();
  log::CaptureSink logs;
  clock.advance(hours(24));
  auto text = rotate_session_password(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, c.session_password_text);
  EXPECT_TRUE(verifier_matches(c.session_verifier, *text));
  EXPECT_EQ(c.created_at_ms, now());
  EXPECT_TRUE(logs.contains("contraseña de sesión rotada"));
  EXPECT_EQ(logs.text().find(*text), std::string::npos);

  // A failed derivation changes nothing: the shown password keeps working.
  const std::string before = c.session_password_text;
  const Verifier verifier_before = c.session_verifier;
  const std::int64_t created_before = c.created_at_ms;
  c.kdf_params = KdfParams{8, 1, 0};
  clock.advance(hours(24));
  ASSERT_FALSE(rotate_session_password(c));
  EXPECT_EQ(c.session_password_text, before);
  EXPECT_EQ(c.session_verifier, verifier_before);
  EXPECT_EQ(c.created_at_ms, created_before);
  EXPECT_TRUE(verifier_matches(c.session_verifier, c.session_password_text));
}

TEST_F(CredentialStore, UnattendedFileIsReadAtLoad) {
  Credentials writer = load();
  ASSERT_TRUE(enable_unattended(writer, "dieciséis-chars!"));
  const std::string phc = testing::read_text(dir / "unattended.phc");

  struct Case {
    std::string content;
    bool installed;
    bool corruption_logged;
  };
  const Case cases[] = {
      {phc, true, false},
      {phc + "\n", true, false},
      {"  \t" + phc + "\r\n ", true, false},
      {"\u00a0" + phc + "\u3000", true, false},
      {phc + "x", false, true},
      {"hola", false, true},
      {"", false, true},
      {phc + "\xff", false, false},  // not UTF-8: as if there were no file
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.content);
    testing::write_text(dir / "unattended.phc", k.content);
    log::CaptureSink logs;
    const Credentials c = load();
    ASSERT_EQ(c.unattended_verifier.has_value(), k.installed);
    if (k.installed) {
      EXPECT_EQ(*c.unattended_verifier, *writer.unattended_verifier);
    }
    EXPECT_EQ(logs.contains("el verificador desatendido está corrupto: se ignora"), k.corruption_logged);
    EXPECT_EQ(testing::read_text(dir / "unattended.phc"), k.content);  // never rewritten
  }
}

TEST_F(CredentialStore, UnattendedVerifierOfAnotherKindIsInstalledAsWritten) {
  Credentials writer = load();
  ASSERT_TRUE(enable_unattended(writer, "0123456789abcdef"));
  Verifier other = *writer.unattended_verifier;
  other.kind = CredentialKind::one_time_code;
  testing::write_text(dir / "unattended.phc", encode_phc(other));
  const Credentials c = load();
  ASSERT_TRUE(c.unattended_verifier);
  EXPECT_EQ(verifier_for_kind(c, CredentialKind::unattended, now())->kind, CredentialKind::one_time_code);
}

TEST_F(CredentialStore, EnableUnattended) {
  Credentials c = load();
  log::CaptureSink logs;
  ASSERT_TRUE(enable_unattended(c, "0123456789abcdef"));
  ASSERT_TRUE(c.unattended_verifier);
  EXPECT_TRUE(verifier_matches(*c.unattended_verifier, "0123456789abcdef"));
  EXPECT_EQ(testing::read_text(dir / "unattended.phc"), encode_phc(*c.unattended_verifier));
  EXPECT_EQ(testing::permissions_of(dir / "unattended.phc"), 0600u);
  EXPECT_TRUE(logs.contains("acceso desatendido habilitado"));
  const Verifier first = *c.unattended_verifier;

  auto weak = enable_unattended(c, "0123456789abcde");
  ASSERT_FALSE(weak);
  EXPECT_EQ(weak.error().to_string(),
            "la credencial de acceso desatendido no cumple la política: la credencial no cumple la política: el acceso "
            "desatendido necesita al menos 16 caracteres");
  EXPECT_EQ(*c.unattended_verifier, first);
  EXPECT_EQ(testing::read_text(dir / "unattended.phc"), encode_phc(first));

  fs::remove(dir / "unattended.phc");
  fs::create_directory(dir / "unattended.phc");  // the write cannot replace a folder
  auto unwritable = enable_unattended(c, "fedcba9876543210");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().chain().size(), 1u);
  EXPECT_EQ(*c.unattended_verifier, first);
}

TEST_F(CredentialStore, IssuedCodeIsPublishedWithoutItsText) {
  Credentials issuer = load();
  log::CaptureSink logs;
  auto issued = issue_one_time_code(issuer, false);
  ASSERT_TRUE(issued) << issued.error().to_string();
  const OneTimeCodeRecord& record = **issued;
  EXPECT_TRUE(std::regex_match(record.code_text, std::regex("[0-9A-Z]{3}-[0-9A-Z]{3}")));
  EXPECT_EQ(record.expires_at_ms, now() + 10 * kMinute);
  EXPECT_FALSE(record.used);
  EXPECT_FALSE(record.control_allowed);
  EXPECT_EQ(record.verifier.kind, CredentialKind::one_time_code);
  EXPECT_TRUE(verifier_matches(record.verifier, normalize_one_time_code(record.code_text)));
  EXPECT_EQ(verifier_for_kind(issuer, CredentialKind::one_time_code, now()), &record.verifier);
  EXPECT_TRUE(logs.contains("código de única vez emitido"));

  const std::string file = testing::read_text(codes_file());
  EXPECT_EQ(file, "[{\"control_allowed\":false,\"expira_ms\":" + std::to_string(record.expires_at_ms) + ",\"phc\":\"" +
                      encode_phc(record.verifier) + "\"}]");
  EXPECT_EQ(testing::permissions_of(codes_file()), 0600u);
  const std::string normalised = normalize_one_time_code(record.code_text);
  for (const std::string& secret : {record.code_text, normalised}) {
    EXPECT_EQ(file.find(secret), std::string::npos);
    EXPECT_EQ(logs.text().find(secret), std::string::npos);
  }
}

// The issuing process and the running agent are two stores on one data directory.
TEST_F(CredentialStore, ACodeIssuedElsewhereWorksOnceInTheRunningAgent) {
  Credentials agent = load();
  std::string code_text;
  {
    Credentials issuer = load();  // the `--codigo-unico` process
    auto issued = issue_one_time_code(issuer, true);
    ASSERT_TRUE(issued);
    code_text = (*issued)->code_text;
  }
  EXPECT_EQ(verifier_for_kind(agent, CredentialKind::one_time_code, now()), nullptr);  // not yet synced

  sync_one_time_codes(agent, now());
  ASSERT_EQ(agent.one_time_codes.size(), 1u);
  const OneTimeCodeRecord& taken = agent.one_time_codes.front();
  EXPECT_TRUE(taken.code_text.empty());
  EXPECT_TRUE(taken.control_allowed);
  EXPECT_EQ(taken.expires_at_ms, now() + 10 * kMinute);
  const Verifier* verifier = verifier_for_kind(agent, CredentialKind::one_time_code, now());
  ASSERT_NE(verifier, nullptr);
  EXPECT_TRUE(verifier_matches(*verifier, normalize_one_time_code(code_text)));

  sync_one_time_codes(agent, now());  // nothing is taken twice
  EXPECT_EQ(agent.one_time_codes.size(), 1u);

  log::CaptureSink logs;
  consume_one_time_code(agent, now());
  EXPECT_TRUE(agent.one_time_codes.front().used);
  EXPECT_TRUE(logs.contains("código de única vez consumido"));
  EXPECT_EQ(verifier_for_kind(agent, CredentialKind::one_time_code, now()), nullptr);
  EXPECT_EQ(testing::read_text(codes_file()), "[]");

  // Neither a restarted agent nor the same one finds it again.
  Credentials restarted = load();
  sync_one_time_codes(restarted, now());
  EXPECT_TRUE(restarted.one_time_codes.empty());
  prune_one_time_codes(agent, now());
  EXPECT_TRUE(agent.one_time_codes.empty());
}

TEST_F(CredentialStore, AUsedCodeStaysUsedWhenItsRemovalFromTheFileIsLost) {
  Credentials agent = load();
  {
    Credentials issuer = load();
    ASSERT_TRUE(issue_one_time_code(issuer, true));
  }
  const std::string published = testing::read_text(codes_file());
  sync_one_time_codes(agent, now());
  consume_one_time_code(agent, now());
  prune_one_time_codes(agent, now());

  testing::write_text(codes_file(), published);  // as if the rewrite had raced with another issue
  clock.advance(std::chrono::minutes(1));
  prune_one_time_codes(agent, now());
  EXPECT_TRUE(agent.one_time_codes.empty());
  EXPECT_EQ(testing::read_text(codes_file()), "[]");  // and the file is cleaned again
}

TEST_F(CredentialStore, CodesFromSeveralIssuesKeepTheirOrder) {
  Credentials agent = load();
  std::vector<std::string> texts;
  for (bool control : {true, false}) {
    Credentials issuer = load();
    auto issued = issue_one_time_code(issuer, control);
    ASSERT_TRUE(issued);
    texts.push_back((*issued)->code_text);
    clock.advance(std::chrono::minutes(1));
  }
  sync_one_time_codes(agent, now());
  ASSERT_EQ(agent.one_time_codes.size(), 2u);
  EXPECT_TRUE(agent.one_time_codes[0].control_allowed);
  EXPECT_FALSE(agent.one_time_codes[1].control_allowed);

  // The oldest live code answers; a viewer holding the newer one fails while it is live.
  const Verifier* first = verifier_for_kind(agent, CredentialKind::one_time_code, now());
  EXPECT_TRUE(verifier_matches(*first, normalize_one_time_code(texts[0])));
  EXPECT_FALSE(verifier_matches(*first, normalize_one_time_code(texts[1])));

  consume_one_time_code(agent, now());
  EXPECT_TRUE(verifier_matches(*verifier_for_kind(agent, CredentialKind::one_time_code, now()),
                               normalize_one_time_code(texts[1])));
}

TEST_F(CredentialStore, ExpiredCodesAreSkippedLeftAloneAndPruned) {
  Credentials agent = load();
  ASSERT_TRUE(issue_one_time_code(agent, true));  // issued 10 min before the second
  clock.advance(std::chrono::minutes(5));
  ASSERT_TRUE(issue_one_time_code(agent, true));
  const std::int64_t first_expiry = agent.one_time_codes[0].expires_at_ms;

  clock.set(first_expiry - 1);
  EXPECT_EQ(verifier_for_kind(agent, CredentialKind::one_time_code, now()), &agent.one_time_codes[0].verifier);

  clock.set(first_expiry);  // exactly 600 s old: spent
  EXPECT_EQ(verifier_for_kind(agent, CredentialKind::one_time_code, now()), &agent.one_time_codes[1].verifier);
  consume_one_time_code(agent, now());
  EXPECT_FALSE(agent.one_time_codes[0].used);
  EXPECT_TRUE(agent.one_time_codes[1].used);

  prune_one_time_codes(agent, now());
  EXPECT_TRUE(agent.one_time_codes.empty());
  EXPECT_EQ(testing::read_text(codes_file()), "[]");
}

TEST_F(CredentialStore, TheTickTakesOverNewCodesAndDropsExpiredOnes) {
  Credentials agent = load();
  Credentials issuer = load();
  ASSERT_TRUE(issue_one_time_code(issuer, true));
  clock.advance(std::chrono::minutes(10));
  // A later issue drops the expired record while merging.
  ASSERT_TRUE(issue_one_time_code(issuer, true));
  const std::string file = testing::read_text(codes_file());
  EXPECT_EQ(file.find(encode_phc(issuer.one_time_codes[0].verifier)), std::string::npos);

  prune_one_time_codes(agent, now());
  ASSERT_EQ(agent.one_time_codes.size(), 1u);
  EXPECT_EQ(agent.one_time_codes[0].verifier, issuer.one_time_codes[1].verifier);

  clock.advance(std::chrono::minutes(10));
  prune_one_time_codes(agent, now());
  EXPECT_TRUE(agent.one_time_codes.empty());
  EXPECT_EQ(testing::read_text(codes_file()), "[]");
}

TEST_F(CredentialStore, DamagedCodesFile) {
  Credentials agent = load();
  testing::write_text(codes_file(), "[{\"phc\":\"x\"");
  sync_one_time_codes(agent, now());
  EXPECT_TRUE(agent.one_time_codes.empty());

  // A record that does not read is passed over; the others still count.
  Credentials issuer = load();
  ASSERT_TRUE(issue_one_time_code(issuer, true));
  const std::string good = testing::read_text(codes_file());
  ASSERT_EQ(good.front(), '[');
  testing::write_text(codes_file(), R"([{"phc":"x","expira_ms":1,"control_allowed":true},)" + good.substr(1));
  sync_one_time_codes(agent, now());
  EXPECT_EQ(agent.one_time_codes.size(), 1u);

  // A verifier of another kind is never offered as a one-time code.
  Verifier session = issuer.session_verifier;
  testing::write_text(codes_file(), "[{\"control_allowed\":true,\"expira_ms\":" + std::to_string(now() + kMinute) +
                                        ",\"phc\":\"" + encode_phc(session) + "\"}]");
  Credentials other = load();
  sync_one_time_codes(other, now());
  EXPECT_TRUE(other.one_time_codes.empty());
}

TEST_F(CredentialStore, AnUnwritableCodesFileFailsTheIssue) {
  Credentials issuer = load();
  fs::create_directory(codes_file());
  auto issued = issue_one_time_code(issuer, true);
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.error().outermost(), "escribiendo " + codes_file().string());
  EXPECT_TRUE(issuer.one_time_codes.empty());
}

// The issuer and the agent each read, change and replace the file: unserialised, one
// could write back what it read before the other's change and lose that change.
TEST_F(CredentialStore, TheCodesFileIsChangedOnlyUnderItsLock) {
  Credentials agent = load();
  Credentials issuer = load();
  auto held = platform::FileLock::acquire(dir / kOneTimeCodesLockFileName);
  ASSERT_TRUE(held);
  std::optional<platform::FileLock> lock(std::move(*held));
  std::atomic<bool> issued = false;
  std::thread other([&] {
    EXPECT_TRUE(issue_one_time_code(issuer, true));
    issued = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(issued);
  EXPECT_FALSE(fs::exists(codes_file()));
  lock.reset();
  other.join();
  EXPECT_EQ(testing::permissions_of(dir / kOneTimeCodesLockFileName), 0600u);

  // Without the lock a new code is still taken over; a spent one is only refused here
  // until a later sync can remove it from the file.
  const std::string published = testing::read_text(codes_file());
  fs::remove(dir / kOneTimeCodesLockFileName);
  fs::create_directory(dir / kOneTimeCodesLockFileName);
  log::CaptureSink logs;
  sync_one_time_codes(agent, now());
  ASSERT_EQ(agent.one_time_codes.size(), 1u);
  consume_one_time_code(agent, now());
  EXPECT_EQ(verifier_for_kind(agent, CredentialKind::one_time_code, now()), nullptr);
  EXPECT_EQ(testing::read_text(codes_file()), published);
  EXPECT_TRUE(logs.contains("no se pudo actualizar el archivo de códigos de única vez"));
  auto refused = issue_one_time_code(issuer, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outermost(), "bloqueando " + (dir / kOneTimeCodesLockFileName).string());

  fs::remove(dir / kOneTimeCodesLockFileName);
  prune_one_time_codes(agent, now());
  EXPECT_EQ(testing::read_text(codes_file()), "[]");
}

// A `--codigo-unico` process stuck while it holds the lock must not freeze the agent:
// the agent never waits for the lock, and tries its rewrite again at the next sync.
TEST_F(CredentialStore, TheAgentNeverWaitsForTheCodesLock) {
  Credentials agent = load();
  {
    Credentials issuer = load();
    ASSERT_TRUE(issue_one_time_code(issuer, true));
  }
  const std::string published = testing::read_text(codes_file());
  auto held = platform::FileLock::acquire(dir / kOneTimeCodesLockFileName);
  ASSERT_TRUE(held);
  std::optional<platform::FileLock> stuck_issuer(std::move(*held));

  // Taking a code over, spending it and the tick's sync, all while the lock is held.
  auto work = std::async(std::launch::async, [&] {
    sync_one_time_codes(agent, now());
    consume_one_time_code(agent, now());
    prune_one_time_codes(agent, now());
  });
  const bool returned = work.wait_for(seconds(2)) == std::future_status::ready;
  stuck_issuer.reset();  // lets a blocked agent go, so the test ends either way
  work.get();
  ASSERT_TRUE(returned) << "the agent waited for the lock";
  EXPECT_EQ(verifier_for_kind(agent, CredentialKind::one_time_code, now()), nullptr);
  EXPECT_EQ(testing::read_text(codes_file()), published);  // not rewritten without the lock

  prune_one_time_codes(agent, now());  // the next tick
  EXPECT_EQ(testing::read_text(codes_file()), "[]");
}

}  // namespace
}  // namespace quelto::crypto
