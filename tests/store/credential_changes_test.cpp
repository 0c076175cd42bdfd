#include "store/settings_store.hpp"

#include "platform/files.hpp"
#include "store/open_store.hpp"
#include "support/fake_vault.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace vlq {
namespace {

using test::FakeVault;
using test::Fault;
using test::VaultOp;
namespace fs = std::filesystem;

// The messages, copied here rather than shared with the code, so that a
// changed byte in either place shows.
constexpr const char* kWriteJobFailed = "OS credential write failed";
constexpr const char* kCleanupJobFailed = "Old credential cleanup failed";
constexpr const char* kRemovalJobFailed =
    "OS credential removal failed; reference retained for retry";
constexpr const char* kOldEntryKept =
    "New credential saved; old owned credential could not be removed from the OS vault";
constexpr const char* kVaultWriteFailed = "OS credential store write failed";
constexpr const char* kVaultDeleteFailed = "OS credential store delete failed";

std::string file_text(const fs::path& path) {
  auto r = read_file(path);
  return r ? *r : std::string("<missing>");
}

// A store on its own data directory and fake vault, opened as at the
// program's first start (the vault then holds the local client credential).
class World {
 public:
  World() {
    auto store =
        open_store(dir_.path() / "data", std::nullopt, vault_, runner_.executor(), runner_.pool());
    if (!store) throw std::runtime_error(store.error().message);
    store_ = std::move(*store);
  }

  FakeVault& vault() noexcept { return vault_; }
  const fs::path& path() const noexcept { return store_->settings_path(); }
  Settings settings() const { return *snapshot_settings(*store_); }

  // The outcome as one text: "ok", "warning: ..." or "error: ...".
  std::string save(CredentialTarget target, std::string secret) {
    auto r =
        target.kind == CredentialTarget::Kind::account
            ? runner_.run(save_account_credential(*store_, access(), SecretString(secret), {}))
            : runner_.run(save_credential(*store_, access(), target, SecretString(secret), {}));
    if (!r) return "error: " + r.error().message;
    return r->has_value() ? "warning: " + **r : "ok";
  }
  std::string remove(CredentialTarget target) {
    auto r = runner_.run(remove_credential(*store_, access(), target, {}));
    return r ? "ok" : "error: " + r.error().message;
  }
  std::string secret_of(const Binding& b) {
    auto r = runner_.run(resolve_credential(access(), b));
    return r ? std::string(r->view()) : "error: " + r.error().message;
  }

 private:
  VaultAccess access() { return {&vault_, &runner_.pool()}; }

  test::TempDir dir_;
  test::ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.path().string()};
  test::TaskRunner runner_;
  FakeVault vault_;
  std::unique_ptr<Store> store_;
};

std::optional<Binding> binding_of(const Settings& s, CredentialTarget target) {
  if (target.kind == CredentialTarget::Kind::account) return s.account;
  auto it = s.provider_keys.find(target.provider);
  if (it == s.provider_keys.end()) return std::nullopt;
  return it->second;
}

const char* target_name(CredentialTarget target) {
  if (target.kind == CredentialTarget::Kind::account) return "account";
  return target.provider == HostedProvider::nvidia ? "nvidia key" : "cerebras key";
}

// A credential is saved, then replaced or removed while the vault meets a
// fault: a job that ends abnormally gets the operation's own wording, a
// refusal of the vault its own message (or, for the replaced entry, the
// warning).
TEST(CredentialChanges, VaultFaultsAndWhatStays) {
  enum class Change { replace, remove };
  enum class After {
    unchanged,  // the saved reference and its entry as before
    replaced,   // the new reference committed to the file, the old entry left in the vault
  };
  struct Row {
    const char* name;
    Change change;
    VaultOp op;
    Fault fault;
    bool on_old_entry;  // the fault meets only the saved entry; else every entry
    std::string outcome;
    After after;
  };
  const Row rows[] = {
      {"creation job ends abnormally", Change::replace, VaultOp::write, Fault::abort, false,
       std::string("error: ") + kWriteJobFailed, After::unchanged},
      {"creation refused", Change::replace, VaultOp::write, Fault::fail, false,
       std::string("error: ") + kVaultWriteFailed, After::unchanged},
      {"cleanup job ends abnormally", Change::replace, VaultOp::remove, Fault::abort, true,
       std::string("error: ") + kCleanupJobFailed, After::replaced},
      {"cleanup job ends abnormally at its read", Change::replace, VaultOp::read, Fault::abort,
       true, std::string("error: ") + kCleanupJobFailed, After::replaced},
      {"cleanup refused", Change::replace, VaultOp::remove, Fault::fail, true,
       std::string("warning: ") + kOldEntryKept, After::replaced},
      {"removal job ends abnormally", Change::remove, VaultOp::remove, Fault::abort, false,
       std::string("error: ") + kRemovalJobFailed, After::unchanged},
      {"removal refused", Change::remove, VaultOp::remove, Fault::fail, false,
       std::string("error: ") + kVaultDeleteFailed, After::unchanged},
  };
  const CredentialTarget targets[] = {CredentialTarget::of(HostedProvider::nvidia),
                                      CredentialTarget::of(HostedProvider::cerebras),
                                      CredentialTarget::account()};
  const std::string first_secret = "vq_first-secret-0001";
  const std::string second_secret = "vq_second-secret-0002";

  for (const Row& row : rows) {
    for (CredentialTarget target : targets) {
      SCOPED_TRACE(std::string(row.name) + ", " + target_name(target));
      World world;
      ASSERT_EQ(world.save(target, first_secret), "ok");
      const Settings before = world.settings();
      const Binding old = *binding_of(before, target);
      const std::string file_before = file_text(world.path());
      const std::size_t entries_before = world.vault().entry_count();

      world.vault().inject(row.op, row.fault, row.on_old_entry ? old.entry : std::string());
      const std::string outcome =
          row.change == Change::replace ? world.save(target, second_secret) : world.remove(target);
      EXPECT_EQ(outcome, row.outcome);
      world.vault().clear_faults();

      EXPECT_EQ(world.secret_of(old), first_secret) << "the old entry stays in the vault";
      const Settings after = world.settings();
      if (row.after == After::unchanged) {
        EXPECT_EQ(encode_settings_file(after), file_before);
        EXPECT_EQ(file_text(world.path()), file_before);
        EXPECT_EQ(world.vault().entry_count(), entries_before) << "no new entry left behind";
      } else {
        const std::optional<Binding> now = binding_of(after, target);
        ASSERT_TRUE(now);
        EXPECT_NE(now->entry, old.entry);
        EXPECT_EQ(world.secret_of(*now), second_secret);
        EXPECT_EQ(file_text(world.path()), encode_settings_file(after));
      }

      if (row.change == Change::remove) {
        // The reference was kept, so the removal can be repeated.
        EXPECT_EQ(world.remove(target), "ok");
        EXPECT_FALSE(binding_of(world.settings(), target));
        EXPECT_EQ(world.vault().entry_count(), entries_before - 1);
        EXPECT_FALSE(world.vault().payload(old.entry));
      }
    }
  }
}

}  // namespace
}  // namespace vlq
