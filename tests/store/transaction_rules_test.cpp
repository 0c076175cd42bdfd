// The ordering rules of the store's transactions: what a failed step
// leaves behind, which change waits for which, and the order of deletions.

#include "store/credential_store.hpp"
#include "store/forget.hpp"
#include "support/fake_vault.hpp"
#include "support/held_file.hpp"
#include "support/store_fixture.hpp"
#include "support/table_row.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vlq {
namespace {

using namespace std::chrono_literals;
using test::FakeVault;
using test::Fault;
using test::VaultOp;
namespace fs = std::filesystem;

const std::string kKey = "nvapi-secret-value-0001";
const std::string kAccount = "vq_" + std::string(20, 'A');

std::string message_of(const auto& result) {
  return result ? std::string("ok") : result.error().message;
}

class RulesTest : public test::StoreFixture {
 protected:
  Result<std::optional<std::string>> save(CredentialTarget target, const std::string& secret) {
    if (target.kind == CredentialTarget::Kind::account) {
      return runner_.run(save_account_credential(*store_, vault(), SecretString(secret), {}));
    }
    return runner_.run(save_credential(*store_, vault(), target, SecretString(secret), {}));
  }
};

// When the first settings cannot be committed, the local client credential
// made for them is deleted again, and the commit's message ends the start.
TEST_F(RulesTest, AFailedFirstStartLeavesNoCredential) {
  using Meddle = std::function<void(const fs::path& data)>;
  const test::Row<Meddle, std::string_view> rows[] = {
      {"a settings file appears meanwhile",
       [](const fs::path& data) { std::ofstream(data / "settings.json") << "{}"; },
       kSettingsChangedMessage},
      {"the data directory goes away meanwhile", [](const fs::path& data) { fs::remove_all(data); },
       kSettingsCreateMessage},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeVault vault;
    std::string written;
    // The vault write of the new credential is the last step before the
    // commit.
    vault.on_call([&](VaultOp op, const std::string& entry) {
      if (op != VaultOp::write) return;
      written = entry;
      row.input(data_);
    });
    auto store = open_store(data_, std::nullopt, vault, runner_.executor(), runner_.pool());
    EXPECT_EQ(message_of(store), row.expected);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(vault.removed(), std::vector<std::string>{written});
    EXPECT_EQ(vault.entry_count(), 0u);
    fs::remove_all(data_);
  }
}

// The start resolves the local client credential from the vault; there is
// no fallback when it cannot.
TEST_F(RulesTest, TheLocalClientCredentialMustResolve) {
  using Arrange = std::function<void(FakeVault&, const Binding& local_auth)>;
  const test::Row<Arrange, std::string_view> rows[] = {
      {"present", [](FakeVault&, const Binding&) {}, ""},
      {"missing from the vault",
       [](FakeVault& v, const Binding& b) { ASSERT_TRUE(delete_vault_credential(v, b)); },
       kCredentialMissingMessage},
      {"vault read refused",
       [](FakeVault& v, const Binding&) { v.inject(VaultOp::read, Fault::fail); },
       "OS credential store read failed; no credential fallback"},
      {"vault read ends abnormally",
       [](FakeVault& v, const Binding&) { v.inject(VaultOp::read, Fault::abort); },
       kCredentialResolutionFailedMessage},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(reopen());
    row.input(vault_, settings().local_auth);
    auto secret = runner_.run(resolve_local_client_secret(*store_, vault()));
    if (row.expected.empty()) {
      ASSERT_TRUE(secret) << secret.error().message;
      EXPECT_EQ(secret->size(), 64u);
    } else {
      EXPECT_EQ(message_of(secret), row.expected);
    }
    vault_.clear_faults();
    store_.reset();
    fs::remove_all(data_);
  }
}

// Two saves started together wait for each other at the store lock, so
// neither commits over the other's change.
TEST_F(RulesTest, SavesAtOnceKeepEachOthersChanges) {
  const test::Row<std::pair<CredentialTarget, CredentialTarget>, int> rows[] = {
      {"two provider keys",
       {CredentialTarget::of(HostedProvider::nvidia),
        CredentialTarget::of(HostedProvider::cerebras)},
       2},
      {"a provider key and the account",
       {CredentialTarget::of(HostedProvider::cerebras), CredentialTarget::account()},
       2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(reopen());
    const std::size_t entries_before = vault_.entry_count();
    std::atomic<int> writes = 0;
    vault_.on_call([&](VaultOp op, const std::string&) {
      if (op == VaultOp::write) ++writes;
    });
    // The first save's commit is held up for a while. A second save that
    // did not wait for it would write its entry meanwhile and come to its
    // own commit with settings that lack the first one's change.
    test::HeldFile held(
        settings_path(),
        [&] {
          const auto limit = std::chrono::steady_clock::now() + 500ms;
          while (writes < 2 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(1ms);
          if (writes >= 2) std::this_thread::sleep_for(100ms);
        },
        file());
    std::vector<std::string> outcomes;
    for (const CredentialTarget target : {row.input.first, row.input.second}) {
      const std::string secret = target.kind == CredentialTarget::Kind::account ? kAccount : kKey;
      boost::asio::co_spawn(runner_.io(),
                            save_credential(*store_, vault(), target, SecretString(secret), {}),
                            [&](std::exception_ptr, Result<std::optional<std::string>> r) {
                              outcomes.push_back(message_of(r));
                            });
    }
    runner_.io().restart();
    runner_.io().run();
    EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok"}));
    const Settings s = settings();
    const int saved = static_cast<int>(s.provider_keys.size()) + (s.account ? 1 : 0);
    EXPECT_EQ(saved, row.expected);
    EXPECT_EQ(file(), encode_settings_file(s));
    EXPECT_EQ(vault_.entry_count(), entries_before + static_cast<std::size_t>(row.expected));
    EXPECT_TRUE(held.served());
    vault_.on_call({});
    store_.reset();
    fs::remove_all(data_);
  }
}

// A removal whose commit fails after the vault entry was deleted keeps the
// reference, and the retry commits: the entry already gone counts as
// deleted.
TEST_F(RulesTest, ARemovalRetriedAfterAFailedCommitCompletes) {
  const test::Row<CredentialTarget, std::string_view> rows[] = {
      {"provider key", CredentialTarget::of(HostedProvider::nvidia), kSettingsChangedMessage},
      {"account", CredentialTarget::account(), kSettingsChangedMessage},
  };
  ASSERT_TRUE(reopen());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(
        save(row.input, row.input.kind == CredentialTarget::Kind::account ? kAccount : kKey));
    auto reference = [&]() -> std::optional<Binding> {
      const Settings s = settings();
      if (row.input.kind == CredentialTarget::Kind::account) return s.account;
      auto it = s.provider_keys.find(row.input.provider);
      return it == s.provider_keys.end() ? std::nullopt : std::optional<Binding>(it->second);
    };
    const Binding saved = *reference();
    const std::string bytes = file();
    // The file changes by another hand while the entry is being deleted.
    vault_.on_call([&](VaultOp op, const std::string&) {
      if (op == VaultOp::remove) std::ofstream(settings_path(), std::ios::app) << " ";
    });
    auto failed = runner_.run(remove_credential(*store_, vault(), row.input, {}));
    vault_.on_call({});
    EXPECT_EQ(message_of(failed), row.expected);
    EXPECT_EQ(reference(), std::optional<Binding>(saved)) << "the reference is kept";
    EXPECT_FALSE(vault_.payload(saved.entry)) << "the entry is gone";

    std::ofstream(settings_path(), std::ios::trunc) << bytes;
    auto retried = runner_.run(remove_credential(*store_, vault(), row.input, {}));
    EXPECT_EQ(message_of(retried), "ok");
    EXPECT_EQ(reference(), std::nullopt);
    EXPECT_EQ(file(), encode_settings_file(settings()));
  }
}

// The forget flow deletes every referenced entry in its fixed order, the
// local client credential last, and only then the settings file.
TEST_F(RulesTest, ForgetDeletesInItsOrder) {
  ASSERT_TRUE(reopen());
  auto binding = [](char digit, std::string_view provider, std::string_view origin) {
    return Binding{"tvcred_" + std::string(32, digit), std::string(provider), std::string(origin)};
  };
  Settings s = settings();
  // Inserted out of order: the order is the maps' (Cerebras after NVIDIA,
  // offering ids in byte order, upper case first).
  s.community["b-offer"] = {test::sample_offering("b-offer"),
                            binding('7', "compatible", SERVICE_BASE_URL), std::nullopt};
  s.community["B-offer"] = {test::sample_offering("B-offer"),
                            binding('5', "compatible", SERVICE_BASE_URL),
                            binding('6', "compatible", "https://host.example")};
  s.local_selection =
      LocalSelection{"http://127.0.0.1:8080/v1", {"m", {}, {}, {}, {}, {}, {}}, ClientKind::hermes};
  s.local_api_key = binding('4', "compatible", "http://127.0.0.1:8080");
  s.account = binding('3', "compatible", SERVICE_BASE_URL);
  s.provider_keys[HostedProvider::cerebras] = binding('2', "compatible", CEREBRAS_API_ORIGIN);
  s.provider_keys[HostedProvider::nvidia] = binding('1', "nvidia", NVIDIA_API_ORIGIN);
  ASSERT_TRUE(runner_.run(change(*store_, [&](Settings& copy) { copy = clone_settings(s); })));

  const std::vector<Binding> order = {
      s.provider_keys.at(HostedProvider::nvidia),
      s.provider_keys.at(HostedProvider::cerebras),
      *s.account,
      *s.local_api_key,
      s.community.at("B-offer").account,
      *s.community.at("B-offer").provider_key,
      s.community.at("b-offer").account,
      s.local_auth,
  };
  std::vector<std::string> entries;
  for (const Binding& b : order) {
    entries.push_back(b.entry);
    if (!vault_.payload(b.entry)) {
      ASSERT_TRUE(create_vault_credential(vault_, b, SecretString("secret")));
    }
  }
  bool file_there_at_last_deletion = false;
  vault_.on_call([&](VaultOp op, const std::string& entry) {
    if (op == VaultOp::remove && entry == s.local_auth.entry)
      file_there_at_last_deletion = fs::exists(settings_path());
  });
  std::FILE* out = std::tmpfile();
  auto r = runner_.run(forget_credentials(*store_, vault(), out));
  std::fclose(out);
  EXPECT_EQ(message_of(r), "ok");
  EXPECT_EQ(vault_.removed(), entries);
  EXPECT_TRUE(file_there_at_last_deletion);
  EXPECT_FALSE(fs::exists(settings_path()));
}

}  // namespace
}  // namespace vlq
