/*
 * Tests the settings Store on its own, built directly from a committed settings file. Covered are
 * commit_settings with its check of the expected file bytes, saving and removing provider and
 * account credentials, readers that take snapshots while a writer holds the lock, and the messages
 * of the vault task helpers. The fixture writes first_settings with commit_settings, passing no
 * expected bytes so the file must not exist yet, and gives the Store the returned bytes as
 * file_bytes. Every later commit compares the file on disk with those bytes, which is why
 * appending to the file makes the next change fail.
 */
#include "store/settings_store.hpp"

#include "base/constants.hpp"
#include "platform/files.hpp"
#include "records/import_document.hpp"
#include "store/credential_store.hpp"
#include "support/fake_vault.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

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

const std::string kKey = "nvapi-secret-value-0001";
const std::string kAccount = "vq_" + std::string(20, 'A');

// The local_auth entry here never gets a vault payload; these tests use it only as settings
// content.
Settings first_settings() {
  Settings s;
  s.version = 1;
  s.port = 18763;
  s.local_auth = {"tvcred_" + std::string(32, '0'), "compatible", "http://127.0.0.1:18763"};
  return s;
}

// "<missing>" keeps a failed read visible as a string mismatch instead of crashing the test.
std::string read_text(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string("<missing>");
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    // A null expected pointer demands that the file is absent; the returned bytes are what was
    // written and become the store's record of the file.
    auto bytes = commit_settings(path_, nullptr, first_settings());
    EXPECT_TRUE(bytes) << bytes.error().message;
    store_.emplace(path_, FileLock(), StoreState{first_settings(), *bytes}, runner_.executor(),
                   runner_.pool());
  }

  VaultAccess vault() { return {&vault_, &runner_.pool()}; }
  Settings settings() { return *snapshot_settings(*store_); }
  // The returned pointer outlives the Locked guard, which is released at co_return.
  static Task<StoreState*> state_of(Store& s) {
    Store::Locked locked = co_await s.lock();
    co_return &locked.state();
  }
  // Only between operations, when nothing holds the lock.
  StoreState& state() { return *runner_.run(state_of(*store_)); }

  // On success the optional string carries a warning, for example when the replaced entry could
  // not be deleted.
  Result<std::optional<std::string>> save(CredentialTarget target, std::string secret,
                                          std::optional<Selection> selection = {}) {
    return runner_.run(
        save_credential(*store_, vault(), target, SecretString(secret), std::move(selection)));
  }
  Result<void> remove(CredentialTarget target, std::optional<std::string> expected = {}) {
    return runner_.run(remove_credential(*store_, vault(), target, std::move(expected)));
  }
  bool in_vault(const Binding& b) { return vault_.payload(b.entry).has_value(); }
  std::string secret_of(const Binding& b) {
    auto r = runner_.run(resolve_credential(vault(), b));
    // Errors come back as "error: " plus the message, so one string comparison covers both
    // outcomes.
    return r ? std::string(r->view()) : "error: " + r.error().message;
  }

  TempDir dir_;
  ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.path().string()};
  fs::path path_ = dir_.path() / "settings.json";
  TaskRunner runner_;
  FakeVault vault_;
  // Optional because the Store can only be built after the constructor has written the file and
  // obtained its bytes.
  std::optional<Store> store_;
};

TEST_F(StoreTest, CommitChecksTheFileItExpects) {
  const std::string on_disk = read_text(path_);
  EXPECT_EQ(on_disk, encode_settings_file(first_settings()));

  // Expected bytes while the file is missing; none while it exists.
  auto missing = commit_settings(dir_.path() / "other.json", &on_disk, first_settings());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, kSettingsChangedMessage);
  auto exists = commit_settings(path_, nullptr, first_settings());
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message, kSettingsChangedMessage);

  // An invalid Settings is refused before anything is written.
  Settings invalid = first_settings();
  // Port 0 fails validation, so the file keeps its bytes and no leftover .tmp file may remain in
  // the directory.
  invalid.port = 0;
  auto refused = commit_settings(path_, &on_disk, invalid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Unsupported connector settings version or port");
  EXPECT_EQ(read_text(path_), on_disk);
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

TEST_F(StoreTest, AHandEditedFileStopsTheNextChange) {
  // One appended space is enough to make the store's recorded bytes stale.
  std::ofstream(path_, std::ios::app) << " ";
  auto r = save(CredentialTarget::of(HostedProvider::nvidia), kKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kSettingsChangedMessage);
  // The new entry was taken out again; nothing else changed.
  EXPECT_EQ(vault_.entry_count(), 0u);
  EXPECT_EQ(settings(), first_settings());
}

TEST_F(StoreTest, SavingAProviderKeyReplacesTheOldEntry) {
  ASSERT_TRUE(save(CredentialTarget::of(HostedProvider::nvidia), kKey));
  const Binding first = settings().provider_keys.at(HostedProvider::nvidia);
  EXPECT_EQ(first.provider_id, "nvidia");
  EXPECT_EQ(first.provider_origin, NVIDIA_API_ORIGIN);
  EXPECT_EQ(secret_of(first), kKey);

  // Saving again under the same target creates a new entry, deletes the old one, and returns no
  // warning when that deletion succeeds.
  auto second = save(CredentialTarget::of(HostedProvider::nvidia), kKey + "2");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value()) << "no warning";
  const Binding now = settings().provider_keys.at(HostedProvider::nvidia);
  EXPECT_NE(now.entry, first.entry);
  EXPECT_FALSE(in_vault(first));
  EXPECT_EQ(secret_of(now), kKey + "2");
  EXPECT_EQ(read_text(path_), encode_settings_file(settings()));
  // After a commit, the recorded file_bytes must match the file on disk, or the next change would
  // be refused.
  EXPECT_EQ(state().file_bytes, read_text(path_));
}

TEST_F(StoreTest, AnOldEntryThatCannotBeDeletedGivesAWarning) {
  ASSERT_TRUE(save(CredentialTarget::of(HostedProvider::cerebras), kKey));
  const Binding old = settings().provider_keys.at(HostedProvider::cerebras);
  // The cerebras key is stored with provider id "compatible" rather than a cerebras-specific id.
  EXPECT_EQ(old.provider_id, "compatible");
  vault_.inject(VaultOp::remove, Fault::fail, old.entry);
  // The new binding is committed even though the old entry could not be deleted; the old entry
  // stays and the result carries kOldCredentialWarning.
  auto r = save(CredentialTarget::of(HostedProvider::cerebras), kKey + "2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value_or(""), kOldCredentialWarning);
  EXPECT_TRUE(in_vault(old));
  EXPECT_NE(settings().provider_keys.at(HostedProvider::cerebras).entry, old.entry);

  vault_.clear_faults();
  // An aborted read of the entry being replaced fails the whole save with the cleanup message,
  // unlike a refused delete, which only warns.
  vault_.inject(VaultOp::read, Fault::abort,
                settings().provider_keys.at(HostedProvider::cerebras).entry);
  auto aborted = save(CredentialTarget::of(HostedProvider::cerebras), kKey + "3");
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().message, kOldCredentialCleanupFailedMessage);
}

TEST_F(StoreTest, ARefusedEntryChangesNothing) {
  ASSERT_TRUE(save(CredentialTarget::of(HostedProvider::nvidia), kKey));
  const Settings before = settings();
  // A write the vault refuses passes on the vault's own message; an aborted write instead gives
  // kCredentialWriteFailedMessage. In both cases the settings and the old entry are left as they
  // were.
  vault_.inject(VaultOp::write, Fault::fail);
  auto r = save(CredentialTarget::of(HostedProvider::nvidia), kKey + "2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "OS credential store write failed");
  EXPECT_EQ(settings(), before);
  EXPECT_TRUE(in_vault(before.provider_keys.at(HostedProvider::nvidia)));

  vault_.clear_faults();
  vault_.inject(VaultOp::write, Fault::abort);
  auto aborted = save(CredentialTarget::of(HostedProvider::nvidia), kKey + "3");
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().message, kCredentialWriteFailedMessage);
  EXPECT_EQ(settings(), before);
}

TEST_F(StoreTest, SavingTheAccountRecordsConsentAndTheSelection) {
  const Selection chosen{HostedProvider::cerebras,
                         {"m", {}, {}, {}, {}, {}, {}},
                         ClientKind::hermes,
                         ClientMode::agent};
  // Saving the account also records HOSTED_CONSENT_REVISION and the given selection.
  ASSERT_TRUE(
      runner_.run(save_account_credential(*store_, vault(), SecretString(kAccount), chosen)));
  Settings s = settings();
  ASSERT_TRUE(s.account);
  EXPECT_EQ(s.account->provider_origin, SERVICE_BASE_URL);
  EXPECT_EQ(s.processing_consent_revision, std::optional<std::string>(HOSTED_CONSENT_REVISION));
  EXPECT_EQ(s.selection, std::optional<Selection>(chosen));

  // Without a selection the saved one stays.
  ASSERT_TRUE(
      runner_.run(save_account_credential(*store_, vault(), SecretString(kAccount + "B"), {})));
  EXPECT_EQ(settings().selection, std::optional<Selection>(chosen));

  // Rejected forms: 12 characters after the prefix, 4094 characters after it, an embedded space, a
  // different prefix, and trailing bytes outside ASCII. Each fails with the same message.
  const std::string refused[] = {"vq_" + std::string(12, 'a'), "vq_" + std::string(4094, 'a'),
                                 "vq_aaaaaaa aaaaaaaaa", "xx_" + std::string(20, 'a'),
                                 "vq_" + std::string(20, 'a') + "\xC3\xA9"};
  for (const std::string& secret : refused) {
    auto r = runner_.run(save_account_credential(*store_, vault(), SecretString(secret), {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kAccountCredentialMessage);
  }

  Selection bad = chosen;
  bad.model.id = "sk-x";
  // A model id of "sk-x" is refused with kModelIdMessage even though the account secret itself is
  // valid.
  auto r = runner_.run(save_account_credential(*store_, vault(), SecretString(kAccount), bad));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kModelIdMessage);
}

TEST_F(StoreTest, RemovingWhatIsNotSavedTouchesNothing) {
  // Nothing saved: success without touching the file or the vault.
  std::ofstream(path_, std::ios::app) << " ";
  EXPECT_TRUE(remove(CredentialTarget::of(HostedProvider::nvidia)));
  EXPECT_EQ(vault_.total_calls(), 0);
}

TEST_F(StoreTest, RemovalChecks) {
  const Selection chosen{
      HostedProvider::nvidia, {"m", {}, {}, {}, {}, {}, {}}, ClientKind::hermes, ClientMode::agent};
  ASSERT_TRUE(
      runner_.run(save_account_credential(*store_, vault(), SecretString(kAccount), chosen)));
  const Binding account = *settings().account;

  // The expected entry does not match the saved account, so removal is refused and the vault entry
  // is kept.
  auto other = remove(CredentialTarget::account(), std::string("tvcred_" + std::string(32, 'f')));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, kAccountChangedWhileDisconnectingMessage);
  EXPECT_TRUE(in_vault(account));

  // A refused delete passes on the vault's message and leaves the account in the settings.
  vault_.inject(VaultOp::remove, Fault::fail);
  auto refused = remove(CredentialTarget::account(), account.entry);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "OS credential store delete failed");
  EXPECT_TRUE(settings().account.has_value());
  vault_.clear_faults();

  vault_.inject(VaultOp::remove, Fault::abort);
  auto aborted = remove(CredentialTarget::account(), account.entry);
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().message, kCredentialRemovalFailedMessage);
  vault_.clear_faults();

  const std::string bytes = read_text(path_);
  // The file is checked before any deletion, so the vault entry survives; the original bytes are
  // then written back so the final removal can commit.
  std::ofstream(path_, std::ios::app) << "\n";
  auto changed = remove(CredentialTarget::account(), account.entry);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, kSettingsChangedBeforeRemovalMessage);
  EXPECT_TRUE(in_vault(account));
  std::ofstream(path_, std::ios::trunc) << bytes;

  // Removal clears the account and the consent revision but keeps the saved selection.
  ASSERT_TRUE(remove(CredentialTarget::account(), account.entry));
  const Settings after = settings();
  EXPECT_FALSE(after.account);
  EXPECT_FALSE(after.processing_consent_revision);
  EXPECT_EQ(after.selection, std::optional<Selection>(chosen));
  EXPECT_FALSE(in_vault(account));
}

TEST_F(StoreTest, ReadersDoNotWaitForAWriter) {
  auto held = [](Store& store) -> Task<std::shared_ptr<const Settings>> {
    Store::Locked locked = co_await store.lock();
    // A writer holds the lock (as across vault work): a snapshot is still
    // served at once, with the committed settings.
    auto during = snapshot_settings(store);
    Settings copy = clone_settings(locked.state().settings);
    copy.processing_consent_revision = "changed";
    EXPECT_TRUE(co_await commit_locked(locked, std::move(copy)));
    EXPECT_FALSE(during->processing_consent_revision.has_value());
    co_return snapshot_settings(store);
  };
  auto after = runner_.run(held(*store_));
  EXPECT_EQ(after->processing_consent_revision, std::optional<std::string>("changed"));
}

TEST_F(StoreTest, ResolveCredential) {
  const Binding missing{"tvcred_" + std::string(32, 'e'), "compatible", "https://api.cerebras.ai"};
  // A missing entry makes resolve report kCredentialMissingMessage, exists report false, and
  // delete report success.
  EXPECT_EQ(secret_of(missing), std::string("error: ") + std::string(kCredentialMissingMessage));
  auto exists = runner_.run(vault_exists_task(vault(), missing, "exists job failed"));
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
  auto deleted = runner_.run(vault_delete_task(vault(), missing, "delete job failed"));
  EXPECT_TRUE(deleted);

  vault_.inject(VaultOp::read, Fault::abort);
  // An aborted read gives the resolution-failed message instead of the missing message.
  EXPECT_EQ(secret_of(missing),
            std::string("error: ") + std::string(kCredentialResolutionFailedMessage));
  vault_.clear_faults();
  // The aborted job let go of the coordination lock.
  EXPECT_EQ(secret_of(missing), std::string("error: ") + std::string(kCredentialMissingMessage));
}

// A job that ends abnormally is an error with its caller's message; a
// refusal of the vault keeps the vault's own message.
TEST_F(StoreTest, VaultTaskFailuresCarryTheirMessages) {
  const Binding binding{"tvcred_" + std::string(32, 'f'), "compatible", "https://api.cerebras.ai"};
  auto message_of = [](const auto& r) { return r ? std::string("ok") : r.error().message; };

  // An aborted read fails the exists, delete, create and replaced-deletion tasks alike, each with
  // its caller's message.
  vault_.inject(VaultOp::read, Fault::abort);
  EXPECT_EQ(message_of(runner_.run(
                vault_exists_task(vault(), clone_binding(binding), "exists job failed"))),
            "exists job failed");
  EXPECT_EQ(message_of(runner_.run(
                vault_delete_task(vault(), clone_binding(binding), "delete job failed"))),
            "delete job failed");
  EXPECT_EQ(message_of(runner_.run(vault_create_task(vault(), clone_binding(binding),
                                                     SecretString("secret"), "create job failed"))),
            "create job failed");
  // Each call gets its own copy of the binding from clone_binding.
  auto replaced = runner_.run(
      delete_replaced_credential(vault(), clone_binding(binding), "warning", "job failed"));
  EXPECT_EQ(message_of(replaced), "job failed");
  vault_.clear_faults();

  // A deletion the vault refuses: the change stands, with the warning.
  ASSERT_TRUE(create_vault_credential(vault_, binding, SecretString("secret")));
  vault_.inject(VaultOp::remove, Fault::fail);
  EXPECT_EQ(message_of(runner_.run(
                vault_delete_task(vault(), clone_binding(binding), "delete job failed"))),
            "OS credential store delete failed");
  replaced = runner_.run(
      delete_replaced_credential(vault(), clone_binding(binding), "warning", "job failed"));
  ASSERT_TRUE(replaced);
  // A refused deletion of the replaced entry still succeeds, returning the warning passed in.
  EXPECT_EQ(*replaced, std::optional<std::string>("warning"));
  vault_.clear_faults();

  replaced = runner_.run(
      delete_replaced_credential(vault(), clone_binding(binding), "warning", "job failed"));
  ASSERT_TRUE(replaced);
  // Once the deletion works, the result holds no warning and the entry is gone.
  EXPECT_EQ(*replaced, std::nullopt);
  EXPECT_FALSE(vault_.payload(binding.entry));
}

}  // namespace
}  // namespace vlq
