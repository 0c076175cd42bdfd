#include "store/settings_store.hpp"

#include "base/constants.hpp"
#include "platform/files.hpp"
#include "store/forget.hpp"
#include "store/open_store.hpp"
#include "support/fake_vault.hpp"
#include "support/held_file.hpp"
#include "support/run_task.hpp"
#include "support/table_row.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace vlq {
namespace {

using namespace std::chrono_literals;
using test::FakeVault;
using test::ScopedEnv;
using test::TaskRunner;
using test::TempDir;
namespace fs = std::filesystem;

const std::string kKey = "nvapi-secret-value-0001";

class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(open()); }
  bool open() {
    auto store = open_store(data_, std::nullopt, vault_, runner_.executor(), runner_.pool());
    if (!store) return false;
    store_ = std::move(*store);
    return true;
  }
  VaultAccess vault() { return {&vault_, &runner_.pool()}; }
  fs::path settings_path() const { return data_ / "settings.json"; }
  std::string file() {
    auto bytes = read_file(settings_path());
    return bytes ? *bytes : std::string("<missing>");
  }

  TempDir dir_;
  ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.path().string()};
  fs::path data_ = dir_.path() / "data";
  TaskRunner runner_;
  FakeVault vault_;
  std::unique_ptr<Store> store_;
};

// The store's file work waits on the blocking pool, never on the event
// loop: while a read of settings.json is stuck, the loop still serves.
TEST_F(CommitTest, FileWorkLeavesTheLoopFree) {
  using Operation = std::function<Task<bool>(Store&, VaultAccess)>;
  const test::Row<Operation, bool> rows[] = {
      {"a save's commit",
       [](Store& store, VaultAccess vault) -> Task<bool> {
         co_return (co_await save_credential(store, vault,
                                             CredentialTarget::of(HostedProvider::nvidia),
                                             SecretString(kKey), {}))
             .has_value();
       },
       true},
      {"a removal's check for outside changes",
       [](Store& store, VaultAccess vault) -> Task<bool> {
         co_return (co_await remove_credential(store, vault,
                                               CredentialTarget::of(HostedProvider::cerebras), {}))
             .has_value();
       },
       true},
      {"the forget flow's check for outside changes",
       [](Store& store, VaultAccess vault) -> Task<bool> {
         std::FILE* out = std::tmpfile();
         auto r = co_await forget_credentials(store, vault, out);
         std::fclose(out);
         co_return r.has_value();
       },
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(runner_.run(save_credential(
        *store_, vault(), CredentialTarget::of(HostedProvider::cerebras), SecretString(kKey), {})));
    bool loop_free = false;
    test::HeldFile held(
        settings_path(),
        [&] {
          loop_free = test::on_loop_within(
              runner_.io(), [] {}, 2s);
        },
        file());
    const bool done = runner_.run(row.input(*store_, vault()));
    EXPECT_TRUE(held.served()) << "the file was never read";
    EXPECT_TRUE(loop_free) << "the loop was stuck in the read";
    EXPECT_EQ(done, row.expected);
    if (!fs::exists(settings_path())) {
      store_.reset();
      ASSERT_TRUE(open());
    }
  }
}

}  // namespace
}  // namespace vlq
