// What the agent keeps in its data directory is for the account it runs under alone:
// the folder is 0700, and the files that hold secrets or say who connected are 0600.

#include <gtest/gtest.h>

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

  LockoutRegistry lockout = load_lockout_registry(data_dir);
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

}  // namespace
}  // namespace quelto::crypto
