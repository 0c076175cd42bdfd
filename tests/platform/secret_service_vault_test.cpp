// The Secret Service backend against a real (throwaway) keyring.

#include "platform/vault_backend.hpp"

#include "base/crypto.hpp"
#include "support/test_collection.hpp"
#include "support/throwaway_keyring.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace vlq {
namespace {

class SecretServiceVaultTest : public test::ThrowawayKeyringTest {
 protected:
  void SetUp() override {
    ThrowawayKeyringTest::SetUp();
    if (IsSkipped()) return;
    const std::string id = "tvcred_" + std::string(random_hex(16).value().view());
    name_ = {id, id + "." + std::string(VAULT_SERVICE_ID)};
  }
  void TearDown() override {
    if (!name_.entry_id.empty()) vault_->remove(name_);
  }

  // What secret-tool, another client of the service, sees of the entry.
  std::string described_by_secret_tool() const {
    const std::string command = "secret-tool search --all entry " + name_.entry_id + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    std::array<char, 512> buffer;
    while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) {
      out += buffer.data();
    }
    return out;
  }

  // Every operation on the entry fails, and none of them deletes one of the
  // entry's `items` or adds another.
  void expect_every_operation_fails(test::TestCollection& collection, int items) {
    const struct {
      const char* name;
      std::function<VaultStatus()> call;
    } operations[] = {
        {"read", [&] { return vault_->read(name_).status; }},
        {"remove", [&] { return vault_->remove(name_); }},
        {"write", [&] { return vault_->write(name_, "written"); }},
    };
    for (const auto& operation : operations) {
      EXPECT_EQ(operation.call(), VaultStatus::failed) << operation.name;
      EXPECT_EQ(collection.count_items(name_.entry_id), items) << operation.name;
    }
  }

  std::unique_ptr<VaultBackend> vault_ = make_os_vault_backend();
  VaultEntryName name_;
};

TEST_F(SecretServiceVaultTest, AbsentEntryIsNotFound) {
  EXPECT_EQ(vault_->read(name_).status, VaultStatus::not_found);
  EXPECT_EQ(vault_->remove(name_), VaultStatus::not_found);
}

TEST_F(SecretServiceVaultTest, WriteReadReplaceRemove) {
  const std::string first = "{\"secret\":\"caf\xC3\xA9\"}";
  ASSERT_EQ(vault_->write(name_, first), VaultStatus::ok);
  VaultRead read = vault_->read(name_);
  ASSERT_EQ(read.status, VaultStatus::ok);
  EXPECT_EQ(read.payload.view(), first);

  // Writing the same name again replaces the payload of the one item.
  ASSERT_EQ(vault_->write(name_, "second"), VaultStatus::ok);
  EXPECT_EQ(vault_->read(name_).payload.view(), "second");

  ASSERT_EQ(vault_->remove(name_), VaultStatus::ok);
  EXPECT_EQ(vault_->read(name_).status, VaultStatus::not_found);
  EXPECT_EQ(vault_->remove(name_), VaultStatus::not_found);
}

// The payload's length travels exactly, so trailing bytes after a NUL are
// not lost (the credential store refuses such a payload as a whole).
TEST_F(SecretServiceVaultTest, PayloadBytesAreExact) {
  const std::string payload("{}\0tail", 7);
  ASSERT_EQ(vault_->write(name_, payload), VaultStatus::ok);
  EXPECT_EQ(vault_->read(name_).payload.view(), payload);
}

TEST_F(SecretServiceVaultTest, ItemIsNamedForOtherClients) {
  ASSERT_EQ(vault_->write(name_, "payload"), VaultStatus::ok);
  const std::string seen = described_by_secret_tool();
  EXPECT_NE(seen.find("label = " + name_.target_name + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("schema = example.velquist.connector\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("attribute.entry = " + name_.entry_id + "\n"), std::string::npos) << seen;
  // One item, however often it is written.
  ASSERT_EQ(vault_->write(name_, "payload"), VaultStatus::ok);
  const std::string again = described_by_secret_tool();
  EXPECT_EQ(again.find("label = "), again.rfind("label = ")) << again;
}

// The item of an entry in a locked collection (a keyring that was not
// unlocked, with no one to answer an unlock prompt) exists but cannot be
// used: it is never taken for absent, so nothing deletes it or writes a
// second item beside it, and once unlocked it is whole again.
TEST_F(SecretServiceVaultTest, LockedItemIsAFailureNeverAbsence) {
  test::TestCollection collection;
  ASSERT_TRUE(collection.made());
  ASSERT_TRUE(collection.store(name_.entry_id, name_.target_name, "stored"));
  ASSERT_TRUE(collection.lock());

  expect_every_operation_fails(collection, 1);

  // An entry without any item is still absent while a collection is locked.
  const VaultEntryName absent{name_.entry_id + "0", name_.target_name};
  EXPECT_EQ(vault_->read(absent).status, VaultStatus::not_found);
  EXPECT_EQ(vault_->remove(absent), VaultStatus::not_found);

  ASSERT_TRUE(collection.unlock());
  VaultRead read = vault_->read(name_);
  ASSERT_EQ(read.status, VaultStatus::ok);
  EXPECT_EQ(read.payload.view(), "stored");
}

// Two items for one entry (made by another client): neither is taken for
// the entry's.
TEST_F(SecretServiceVaultTest, TwoItemsForOneEntryAreAFailure) {
  test::TestCollection collection;
  ASSERT_TRUE(collection.made());
  ASSERT_TRUE(collection.store(name_.entry_id, name_.target_name, "first"));
  ASSERT_TRUE(collection.store(name_.entry_id, name_.target_name, "second"));

  expect_every_operation_fails(collection, 2);
}

// An item of ours beside a locked one for the same entry (another client's,
// in a locked collection): the locked one counts, so the entry has two
// items and neither is used.
TEST_F(SecretServiceVaultTest, ALockedSecondItemCountsAsSecond) {
  ASSERT_EQ(vault_->write(name_, "ours"), VaultStatus::ok);
  test::TestCollection collection;
  ASSERT_TRUE(collection.made());
  ASSERT_TRUE(collection.store(name_.entry_id, name_.target_name, "other"));
  ASSERT_TRUE(collection.lock());

  expect_every_operation_fails(collection, 2);
}

}  // namespace
}  // namespace vlq
