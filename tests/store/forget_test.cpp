/*
 * Tests forget_credentials, which deletes every vault entry the settings refer to and then the
 * settings file. The fixture opens a store on a fresh data directory backed by a FakeVault, then
 * commits settings that name six more bindings, and gives each a vault payload, so seven entries
 * exist before each test. forget() runs the task with a temporary FILE as its output and hands
 * back what was printed. The tests cover full success, a stop at the first failed deletion
 * followed by a retry, an outside edit of the settings file, and an aborted vault job.
 */
#include "store/forget.hpp"

#include "base/constants.hpp"
#include "store/credential_store.hpp"
#include "store/open_store.hpp"
#include "support/fake_vault.hpp"
#include "support/run_task.hpp"
#include "support/table_row.hpp"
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

// The entry name is "tvcred_" followed by 32 copies of digit, so each digit gives its own entry
// and the digits '2' to '6' never collide with each other or with the nvidia binding built from
// '1'.
Binding binding_of(char digit, std::string_view origin) {
  return {"tvcred_" + std::string(32, digit), "compatible", std::string(origin)};
}

class ForgetTest : public ::testing::Test {
 protected:
  // Settings that refer to six entries besides the local client credential.
  void SetUp() override {
    // Without a port, open_store writes first-start settings and the local client credential, so
    // the vault already holds one entry here.
    auto store = open_store(data_, std::nullopt, vault_, runner_.executor(), runner_.pool());
    ASSERT_TRUE(store);
    store_ = std::move(*store);
    // The committed settings name entries that are not in the vault yet; create_missing_entries
    // supplies them afterwards.
    runner_.run(add_references(*store_));
    create_missing_entries();
  }
  // Entries that already have a payload are skipped, so the local credential from open_store is
  // kept and a retry row recreates only what an earlier row deleted.
  void create_missing_entries() {
    for (const Binding& b : list()) {
      if (!vault_.payload(b.entry)) {
        ASSERT_TRUE(create_vault_credential(vault_, b, SecretString("secret")));
      }
    }
  }
  VaultAccess access() { return {&vault_, &runner_.pool()}; }

  // Holds the store lock, clones the current settings, fills six binding slots, and commits
  // through commit_locked; a failed commit shows up only as a failed expectation.
  static Task<void> add_references(Store& store) {
    Store::Locked locked = co_await store.lock();
    Settings s = clone_settings(locked.state().settings);
    s.provider_keys[HostedProvider::cerebras] = binding_of('2', CEREBRAS_API_ORIGIN);
    s.provider_keys[HostedProvider::nvidia] = {"tvcred_" + std::string(32, '1'), "nvidia",
                                               std::string(NVIDIA_API_ORIGIN)};
    s.account = binding_of('3', SERVICE_BASE_URL);
    s.local_selection = LocalSelection{
        "http://127.0.0.1:8080/v1", {"m", {}, {}, {}, {}, {}, {}}, ClientKind::hermes};
    s.local_api_key = binding_of('4', "http://127.0.0.1:8080");
    community::Selection o;
    // The chained assignment gives all seven revision and identity fields the same value, "id".
    o.provider_id = o.endpoint_id = o.material_revision_id = o.price_revision_id =
        o.privacy_revision_id = o.connection_id = o.tenant = "id";
    o.offering_id = "offer";
    o.base_url = "https://host.example/v1";
    o.auth_mode = "bearer";
    o.served_model_id = "model";
    o.profile = "vlq.chat.v1";
    o.provider_name = "Host";
    s.community["offer"] = CommunitySaved{o, binding_of('5', SERVICE_BASE_URL),
                                          binding_of('6', "https://host.example")};
    EXPECT_TRUE(co_await commit_locked(locked, std::move(s)));
  }

  // The retry test depends on this order: nvidia, cerebras, account, local API key, community
  // account, community provider key, then local_auth, because it expects deletion to stop at index
  // 2.
  std::vector<Binding> list() {
    const auto s = snapshot_settings(*store_);
    return {s->provider_keys.at(HostedProvider::nvidia),
            s->provider_keys.at(HostedProvider::cerebras),
            *s->account,
            *s->local_api_key,
            s->community.at("offer").account,
            *s->community.at("offer").provider_key,
            s->local_auth};
  }

  // The output is read back from a tmpfile, so rewind is required before fread; at most 512 bytes
  // are captured, and printed receives exactly the number of bytes read.
  Result<void> forget(std::string* printed) {
    std::FILE* out = std::tmpfile();
    auto r = runner_.run(forget_credentials(*store_, access(), out));
    std::rewind(out);
    char buf[512] = {};
    printed->assign(buf, std::fread(buf, 1, sizeof buf, out));
    std::fclose(out);
    return r;
  }

  TempDir dir_;
  // Declared after dir_ because its initializer uses dir_'s path, and members are initialized in
  // declaration order.
  ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.path().string()};
  // Two levels below the temporary directory and not created in advance, so open_store has to
  // create it.
  fs::path data_ = dir_.path() / "data" / "nested";
  TaskRunner runner_;
  FakeVault vault_;
  // Declared last, so it is destroyed first, before the vault and the runner whose executor and
  // pool it was given.
  std::unique_ptr<Store> store_;
};

// Seven is local_auth plus the six references added in SetUp.
TEST_F(ForgetTest, DeletesEveryEntryThenTheSettingsFile) {
  ASSERT_EQ(vault_.entry_count(), 7u);
  std::string printed;
  ASSERT_TRUE(forget(&printed));
  EXPECT_EQ(printed, FORGET_CONFIRMATION);
  EXPECT_EQ(vault_.entry_count(), 0u);
  EXPECT_FALSE(fs::exists(data_ / "settings.json"));
}

// A deletion fails when the vault refuses it, and also when the entry is
// there but cannot be read (a locked keyring): that is never taken for an
// entry already gone.
TEST_F(ForgetTest, AFailedDeletionKeepsTheRestForARetry) {
  const std::vector<Binding> bindings = list();
  const test::Row<VaultOp, const char*> rows[] = {
      {"entry cannot be read", VaultOp::read,
       "OS credential store read failed; no credential fallback"},
      {"deletion refused", VaultOp::remove, "OS credential store delete failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // On the second row, entries 0 and 1 were deleted by the first row and must exist again so
    // that the expectations below hold.
    create_missing_entries();  // the ones an earlier row deleted
    // The fault is placed on the account entry, the third in list order.
    vault_.inject(row.input, Fault::fail, bindings[2].entry);
    std::string printed;
    auto r = forget(&printed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, row.expected);
    EXPECT_EQ(printed, "");
    // Entries before the failing one are already gone, while it and every later entry, and the
    // settings file, remain; deletion therefore stops at the first failure.
    EXPECT_FALSE(vault_.payload(bindings[0].entry));
    EXPECT_FALSE(vault_.payload(bindings[1].entry));
    for (std::size_t i = 2; i < bindings.size(); ++i)
      EXPECT_TRUE(vault_.payload(bindings[i].entry)) << i;
    EXPECT_TRUE(fs::exists(data_ / "settings.json"));
    vault_.clear_faults();
  }

  // Running it again finishes the job; the entries already gone count as deleted.
  std::string printed;
  ASSERT_TRUE(forget(&printed));
  EXPECT_EQ(vault_.entry_count(), 0u);
}

TEST_F(ForgetTest, AnOutsideChangeStopsItBeforeAnyDeletion) {
  // Appending a newline makes the bytes on disk differ from those the store recorded, so forget
  // refuses before any vault call and all seven entries survive.
  std::ofstream(data_ / "settings.json", std::ios::app) << "\n";
  std::string printed;
  auto r = forget(&printed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kForgetChangedMessage);
  EXPECT_EQ(vault_.entry_count(), 7u);
}

TEST_F(ForgetTest, AnAbortedDeletionIsReportedAsSuch) {
  // When a vault job aborts, the task's own failure message is reported instead of a vault
  // message, and nothing is deleted.
  vault_.inject(VaultOp::read, Fault::abort);
  std::string printed;
  auto r = forget(&printed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kForgetTaskFailedMessage);
  EXPECT_EQ(vault_.entry_count(), 7u);
}

}  // namespace
}  // namespace vlq
