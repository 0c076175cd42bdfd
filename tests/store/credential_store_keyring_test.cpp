// The credential store over the real Secret Service (a throwaway keyring).

#include "store/credential_store.hpp"

#include "store/vault_tasks.hpp"
#include "support/temp_dir.hpp"
#include "support/test_collection.hpp"
#include "support/throwaway_keyring.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <spawn.h>
#include <sys/wait.h>

// Passed to posix_spawn so that both helpers inherit this process's environment, including the
// LOCALAPPDATA set by the fixture.
extern char** environ;

namespace vlq {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Reduces a result to "ok" or its error message, so each operation can be compared as one string.
template <class T>
std::string message_of(const Result<T>& result) {
  return result ? "ok" : result.error().message;
}

class CredentialStoreKeyringTest : public test::ThrowawayKeyringTest {
 protected:
  void SetUp() override {
    ThrowawayKeyringTest::SetUp();
    // When the base fixture skips the test, no binding is made and binding_.entry stays empty.
    if (IsSkipped()) return;
    // A fresh binding in each test gives an entry ID that no earlier test has used in the keyring.
    binding_ = new_credential_binding("nvidia", "https://integrate.api.nvidia.com").value();
  }
  void TearDown() override {
    // Deletes the entry only when a binding was made; the result is ignored, because the test may
    // already have deleted it.
    if (!binding_.entry.empty()) (void)delete_vault_credential(*vault_, binding_);
  }

  TempDir dir_;
  // Places the management lock inside the test's temporary directory.
  ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.path().string()};
  std::unique_ptr<VaultBackend> vault_ = make_os_vault_backend();
  Binding binding_;
};

TEST_F(CredentialStoreKeyringTest, RoundTrip) {
  // An absent entry is a successful false, not an error.
  EXPECT_EQ(vault_credential_exists(*vault_, binding_).value(), false);
  ASSERT_TRUE(create_vault_credential(*vault_, binding_, SecretString("nvapi-s3cr\xC3\xA9t")));
  EXPECT_EQ(vault_credential_exists(*vault_, binding_).value(), true);

  {
    auto entry = open_vault_entry(*vault_, binding_);
    ASSERT_TRUE(entry);
    // read_vault_record needs the management lock held; the record is read under it and checked
    // against the binding.
    auto lock = lock_vault_management();
    ASSERT_TRUE(lock);
    auto record = read_vault_record(*entry, binding_, *lock);
    ASSERT_TRUE(record);
    ASSERT_TRUE(record->has_value());
    EXPECT_EQ((*record)->binding, binding_);
    EXPECT_EQ((*record)->secret.view(), "nvapi-s3cr\xC3\xA9t");
  }

  // Create never overwrites: a second create on an existing entry fails with its own message.
  auto again = create_vault_credential(*vault_, binding_, SecretString("other"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "OS credential entry already exists; choose a new entry ID");

  ASSERT_TRUE(delete_vault_credential(*vault_, binding_));
  EXPECT_EQ(vault_credential_exists(*vault_, binding_).value(), false);
  // Deleting an entry that is already gone still succeeds, so delete can be repeated.
  EXPECT_TRUE(delete_vault_credential(*vault_, binding_));
}

TEST_F(CredentialStoreKeyringTest, OverLimitPayloadMakesNoItem) {
  // 4096 bytes is the largest secret the value check accepts, but together with the record's other
  // fields the payload is over the vault's limit, so the write fails.
  auto created = create_vault_credential(*vault_, binding_, SecretString(std::string(4096, 'k')));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message, "OS credential store write failed");
  // Asking the backend directly, past the record checks, shows that no item was left for the
  // entry.
  EXPECT_EQ(vault_->read({binding_.entry, ""}).status, VaultStatus::not_found);
}

// A credential whose item is in a locked collection (a keyring not unlocked,
// with no one to answer an unlock prompt) is a failed read for every
// operation, never a missing one: nothing is deleted or written beside it,
// and once the collection is unlocked the credential is whole again.
TEST_F(CredentialStoreKeyringTest, LockedCredentialIsAFailedRead) {
  test::TestCollection collection;
  ASSERT_TRUE(collection.made());
  {
    // A version 1 record is written straight into the test collection under the label used for
    // this entry, outside the store's own create path.
    const Record record{1, clone_binding(binding_), SecretString("nvapi-locked")};
    ASSERT_TRUE(collection.store(binding_.entry,
                                 binding_.entry + "." + std::string(VAULT_SERVICE_ID),
                                 encode_vault_record(record).view()));
  }
  ASSERT_TRUE(collection.lock());

  const struct {
    const char* name;
    std::function<std::string()> call;
  } operations[] = {
      {"exists", [&] { return message_of(vault_credential_exists(*vault_, binding_)); }},
      {"load", [&] { return message_of(load_vault_secret(*vault_, binding_)); }},
      {"delete", [&] { return message_of(delete_vault_credential(*vault_, binding_)); }},
      {"create",
       [&] {
         return message_of(create_vault_credential(*vault_, binding_, SecretString("nvapi-new")));
       }},
  };
  for (const auto& operation : operations) {
    // Even create and delete report a failed read, because a locked item cannot be read and a read
    // comes before any other step.
    EXPECT_EQ(operation.call(), "OS credential store read failed; no credential fallback")
        << operation.name;
    // The item count stays at one after each operation: nothing was deleted and no second item was
    // written.
    EXPECT_EQ(collection.count_items(binding_.entry), 1) << operation.name;
  }

  ASSERT_TRUE(collection.unlock());
  auto secret = load_vault_secret(*vault_, binding_);
  ASSERT_TRUE(secret) << secret.error().message;
  EXPECT_EQ(secret->view(), "nvapi-locked");
}

// Two connector processes of the user (sharing LOCALAPPDATA, as every
// process of one user does) race on the vault; their calls never overlap.
TEST_F(CredentialStoreKeyringTest, TwoProcessesNeverOverlap) {
  // Both helpers get the same marker path in the test directory and eight rounds, and each reports
  // through its exit status.
  const std::string marker = (dir_.path() / "in-vault-call").string();
  // Kept in char arrays because posix_spawn takes argv as non-const char pointers.
  char helper[] = VLQ_KEYRING_RACE_HELPER;
  char rounds[] = "8";
  char* argv[] = {helper, const_cast<char*>(marker.c_str()), rounds, nullptr};
  pid_t pids[2];
  for (pid_t& pid : pids) {
    ASSERT_EQ(::posix_spawn(&pid, helper, nullptr, nullptr, argv, environ), 0);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A helper that ended by a signal fails the test before its exit code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the helper's line on standard error";
  }
}

}  // namespace
}  // namespace vlq
