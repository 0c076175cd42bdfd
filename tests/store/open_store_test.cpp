/*
 * Tests default_data_dir and open_store. They check where the data directory comes from, what a
 * first start creates and a later start reuses, the single-instance lock, the port checks, that
 * unreadable or invalid settings are never overwritten, and that the directory must be absolute.
 * The StartupTest fixture points LOCALAPPDATA at a temporary directory and opens a store on a
 * nested directory that does not exist yet, using a FakeVault.
 */
#include "store/open_store.hpp"

#include "base/constants.hpp"
#include "platform/files.hpp"
#include "store/credential_store.hpp"
#include "support/fake_vault.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace vlq {
namespace {

using test::FakeVault;
using test::Fault;
using test::ScopedEnv;
using test::TaskRunner;
using test::TempDir;
using test::VaultOp;
namespace fs = std::filesystem;

// The data directory is built from the LOCALAPPDATA value; a relative value yields
// kNoDataDirMessage instead of a path.
TEST(DefaultDataDir, FollowsTheUserDataBase) {
  TempDir dir;
  ScopedEnv local{"LOCALAPPDATA", dir.path().string()};
  auto d = default_data_dir();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, dir.path() / "Velquist" / "Connector");
  // This inner override is in force only for the rest of the test, on top of the outer one.
  ScopedEnv relative{"LOCALAPPDATA", std::string("relative")};
  auto none = default_data_dir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kNoDataDirMessage);
}

class StartupTest : public ::testing::Test {
 protected:
  Result<std::unique_ptr<Store>> open(std::optional<std::uint16_t> port = {}) {
    return open_store(data_, port, vault_, runner_.executor(), runner_.pool());
  }
  // Turns success into "ok" so one string comparison checks either outcome.
  std::string message_of(const Result<std::unique_ptr<Store>>& r) {
    return r ? "ok" : r.error().message;
  }
  VaultAccess access() { return {&vault_, &runner_.pool()}; }

  TempDir dir_;
  ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.path().string()};
  fs::path data_ = dir_.path() / "data" / "nested";
  TaskRunner runner_;
  FakeVault vault_;
};

TEST_F(StartupTest, FirstStartCreatesSettingsAndTheLocalCredential) {
  auto store = open();
  ASSERT_TRUE(store) << store.error().message;
  const auto settings = snapshot_settings(**store);
  // A first start without a port takes DEFAULT_PORT, and the local credential's secret is 64
  // characters long.
  EXPECT_EQ(settings->port, DEFAULT_PORT);
  EXPECT_EQ(settings->local_auth.provider_id, "compatible");
  EXPECT_EQ(settings->local_auth.provider_origin, "http://127.0.0.1:18763");
  EXPECT_EQ(vault_.entry_count(), 1u);
  auto secret = runner_.run(resolve_local_client_secret(**store, access()));
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 64u);
  // Destroying the store releases the instance lock; without this the second open would fail with
  // kDataDirInUseMessage.
  store->reset();  // releases the instance lock

  // The next start reuses both and creates nothing.
  auto again = open(DEFAULT_PORT);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*snapshot_settings(**again), *settings);
  EXPECT_EQ(vault_.entry_count(), 1u);
}

TEST_F(StartupTest, SecondProcessOnTheSameDirectoryIsRefused) {
  auto first = open();
  ASSERT_TRUE(first);
  EXPECT_EQ(message_of(open()), kDataDirInUseMessage);
}

TEST_F(StartupTest, PortRules) {
  // Port 0 is refused after the lock file is created but before any settings file or vault entry
  // is written.
  EXPECT_EQ(message_of(open(0)), kPortMustBePositiveMessage);
  EXPECT_TRUE(fs::exists(data_ / "connector.lock"));
  EXPECT_FALSE(fs::exists(data_ / "settings.json"));
  EXPECT_EQ(vault_.entry_count(), 0u);

  // The temporary result is destroyed at the end of this statement, which releases the lock, so
  // the next open can read the saved port 18763 and reject 18764.
  ASSERT_TRUE(open(18763));
  EXPECT_EQ(message_of(open(18764)), kPortDiffersMessage);
}

TEST_F(StartupTest, UnreadableOrInvalidSettingsAreNeverReplaced) {
  fs::create_directories(data_);
  struct Row {
    std::string content;
    std::string_view message;
  };
  const Row rows[] = {
      {"", kInvalidSettingsMessage},
      {"  \n", kInvalidSettingsMessage},
      {R"({"version":1})", kInvalidSettingsMessage},
      {R"({"version":2,"port":1,"local_auth":["e","p","o"]})",
       "Unsupported connector settings version or port"},
  };
  for (const Row& row : rows) {
    std::ofstream(data_ / "settings.json", std::ios::trunc) << row.content;
    EXPECT_EQ(message_of(open()), row.message) << row.content;
    // The file must be byte-for-byte unchanged after each refused start.
    EXPECT_EQ(*read_file(data_ / "settings.json"), row.content);
  }
  fs::remove(data_ / "settings.json");
  // A directory in place of the file triggers the cannot-read message instead of an
  // invalid-content one.
  fs::create_directory(data_ / "settings.json");
  EXPECT_EQ(message_of(open()), kCannotReadSettingsMessage);
  EXPECT_EQ(vault_.entry_count(), 0u);
}

TEST_F(StartupTest, TheDataDirectoryMustBeAbsolute) {
  auto r = open_store("relative/dir", std::nullopt, vault_, runner_.executor(), runner_.pool());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kDataDirNotAbsoluteMessage);
  // The relative path is refused before anything is created relative to the working directory.
  EXPECT_FALSE(fs::exists("relative"));
}

}  // namespace
}  // namespace vlq
