// The Credential Manager backend against the system's own store (wine's,
// under the test command), with entry names no user has.

#include "platform/vault_backend.hpp"

#include <gtest/gtest.h>

#include <random>

// clang-format off
#include <windows.h>
#include <wincred.h>
// clang-format on

namespace vlq {
namespace {

class CredentialManagerVaultTest : public ::testing::Test {
 protected:
  // A name of this run only.
  static VaultEntryName fresh_name() {
    std::random_device random;
    std::string id = "tvcred_test" + std::to_string(random()) + std::to_string(random());
    return VaultEntryName{id, id + "." + std::string(VAULT_SERVICE_ID)};
  }
  void TearDown() override { (void)vault_->remove(name_); }

  std::unique_ptr<VaultBackend> vault_ = make_os_vault_backend();
  VaultEntryName name_ = fresh_name();
};

TEST_F(CredentialManagerVaultTest, CreateReadReplaceDeleteAndAbsence) {
  EXPECT_EQ(vault_->read(name_).status, VaultStatus::not_found);
  EXPECT_EQ(vault_->remove(name_), VaultStatus::not_found);

  // Any bytes come back exactly, a NUL and non-ASCII bytes included.
  const std::string payload("{\"a\":1}\0\xC3\xBC", 10);
  ASSERT_EQ(vault_->write(name_, payload), VaultStatus::ok);
  VaultRead read = vault_->read(name_);
  ASSERT_EQ(read.status, VaultStatus::ok);
  EXPECT_EQ(read.payload.view(), payload);

  ASSERT_EQ(vault_->write(name_, "second"), VaultStatus::ok);
  EXPECT_EQ(vault_->read(name_).payload.view(), "second");

  EXPECT_EQ(vault_->remove(name_), VaultStatus::ok);
  EXPECT_EQ(vault_->read(name_).status, VaultStatus::not_found);
}

// The limit is ours: a longer payload fails without reaching the system,
// so nothing is stored under the name, and an entry already there keeps
// its payload.
TEST_F(CredentialManagerVaultTest, BlobLimitIsCheckedBeforeTheCall) {
  struct Row {
    const char* name;
    std::size_t size;
    VaultStatus expected;
  };
  const Row rows[] = {
      {"at the limit", 2560, VaultStatus::ok},
      {"one over", 2561, VaultStatus::failed},
      {"far over", 5000, VaultStatus::failed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    (void)vault_->remove(name_);
    const std::string payload(row.size, 'p');
    EXPECT_EQ(vault_->write(name_, payload), row.expected);
    VaultRead read = vault_->read(name_);
    if (row.expected == VaultStatus::ok) {
      EXPECT_EQ(read.payload.view(), payload);
    } else {
      EXPECT_EQ(read.status, VaultStatus::not_found);
      ASSERT_EQ(vault_->write(name_, "kept"), VaultStatus::ok);
      EXPECT_EQ(vault_->write(name_, payload), VaultStatus::failed);
      EXPECT_EQ(vault_->read(name_).payload.view(), "kept");
    }
  }
}

// What other programs see of the entry: a generic credential under the
// target name, the entry id as user name, enterprise persistence.
TEST_F(CredentialManagerVaultTest, EntryAttributes) {
  ASSERT_EQ(vault_->write(name_, "payload"), VaultStatus::ok);
  const std::wstring target(name_.target_name.begin(), name_.target_name.end());
  CREDENTIALW* credential = nullptr;
  ASSERT_TRUE(::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential));
  EXPECT_EQ(credential->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(credential->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  EXPECT_EQ(std::wstring(credential->UserName),
            std::wstring(name_.entry_id.begin(), name_.entry_id.end()));
  EXPECT_EQ(credential->AttributeCount, 0u);
  EXPECT_NE(credential->Comment, nullptr);
  ::CredFree(credential);
}

}  // namespace
}  // namespace vlq
