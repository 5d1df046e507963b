// What the agent keeps in its data directory is for the account it runs under alone:
// the folder and every folder the agent makes in it are 0700, and the files that hold
// secrets or say who connected are 0600.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>

#include "agent/audit.hpp"
#include "agent/session/transcript.hpp"
#include "agent/session/transfer.hpp"

#include "crypto/credentials.hpp"
#include "crypto/identity.hpp"
#include "crypto/lockout.hpp"
#include "fixtures.hpp"

namespace quelto::crypto {
namespace {

namespace fs = std::filesystem;

TEST(DataDirectoryModes, TheFolderAndItsStoresAreTheOwnersAlone) {
  testing::TempDir root{"quelto-modes"};
  const fs::path data_dir = root / "tarvo" / "quelto" / "data";
  auto identity = load_or_create_identity(data_dir);
  ASSERT_TRUE(identity) << identity.error().to_string();
  EXPECT_EQ(testing::permissions_of(data_dir), 0700u);
  EXPECT_EQ(testing::permissions_of(data_dir / "device.key"), 0600u);

  ASSERT_TRUE(save_device_id(*identity, "123456789"));
  EXPECT_EQ(testing::permissions_of(data_dir / "device_id"), 0600u);

  LockoutRegistry lockout = load_lockout_registry(data_dir, 1'700'000'000'000);
  record_failed_attempt(lockout, "987654321", 1'700'000'000'000);
  ASSERT_TRUE(save_lockout_registry(lockout));
  EXPECT_EQ(testing::permissions_of(data_dir / kLockoutFileName), 0600u);

  // The credential store, loaded first, creates the folder the same way.
  const fs::path other = root / "otra" / "data";
  ASSERT_TRUE(load_credentials(other, kTrustTokenKdfParams));
  EXPECT_EQ(testing::permissions_of(other), 0700u);
}

TEST(DataDirectoryModes, AFolderThatExistsKeepsItsMode) {
  testing::TempDir root{"quelto-modes"};
  const fs::path shared = root / "compartida";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(load_or_create_identity(shared));
  EXPECT_EQ(testing::permissions_of(shared), 0750u);
}

class QuietNotifier final : public platform::DesktopNotifier {
 public:
  Status show(const platform::DesktopNotification&) override { return {}; }
};

// Every folder that sessions make in the data directory (audit log, terminal transcripts,
// received files), under the usual umask.
TEST(DataDirectoryModes, EveryFolderTheAgentMakesInItIsTheOwnersAlone) {
  testing::TempDir root{"quelto-modes"};
  const fs::path data_dir = root / "data";
  const mode_t old = ::umask(022);
  ASSERT_TRUE(load_or_create_identity(data_dir));
  QuietNotifier notifier;
  agent::record_session_event(data_dir, agent::SessionEvent::SessionStarted, "123456789", "Ana", notifier);
  fs::remove_all(data_dir / "auditoria");  // the transcript makes it when it comes first
  ASSERT_TRUE(agent::session::open_transcript(data_dir, "t1", "123456789", false, system_wall_clock()));
  boost::asio::thread_pool pool{1};
  agent::session::FileTransfers transfers(data_dir, data_dir / "descargas", pool.get_executor());
  const auto accept = transfers.accept_file_offer(
      {"t", "a.txt", "0", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", 16384, "", {}});
  ::umask(old);
  ASSERT_EQ(accept.payload["accepted"], true);

  std::vector<fs::path> folders{data_dir};
  for (const auto& entry : fs::recursive_directory_iterator(data_dir)) {
    if (entry.is_directory()) folders.push_back(entry.path());
  }
  EXPECT_EQ(folders.size(), 3u);
  for (const auto& folder : folders) EXPECT_EQ(testing::permissions_of(folder), 0700u) << folder;
}

}  // namespace
}  // namespace quelto::crypto
