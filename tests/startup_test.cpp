/*
 * Covers process start and the forget command: the test gateway value check, the default data
 * directory, and open_store creating or reusing the settings and the local client credential. It
 * also covers open_store's refusals and forget_credentials, which deletes every referenced vault
 * entry before the settings file. StartupTest opens stores on a nested data path under a temporary
 * LOCALAPPDATA, with a fake vault and a task runner. ForgetTest seeds settings that refer to seven
 * vault entries. A live store holds the instance lock, so it must be destroyed before the same
 * directory is opened again.
 */
#include "startup.hpp"

#include "credential_store.hpp"
#include "fakes/fake_vault.hpp"
#include "platform/files.hpp"
#include "records/constants.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace vlq {
namespace {

using testing::FakeVault;
using testing::Fault;
using testing::ScopedEnv;
using testing::TaskRunner;
using testing::TempDir;
using testing::VaultOp;
namespace fs = std::filesystem;

TEST(TestGateway, OnlyAnExplicitLoopbackOrigin) {
  struct Row {
    std::string value;
    std::string outcome;  // the routing base, or the message
  };
  const Row rows[] = {
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://127.0.0.1:9000/", "http://127.0.0.1:9000"},
      {"http://127.1:9000", "http://127.0.0.1:9000"},
      {"not a url", std::string(kTestGatewayInvalidMessage)},
      {"http://127.0.0.1:80", std::string(kTestGatewayOnlyLoopbackMessage)},
      {"http://127.0.0.1", std::string(kTestGatewayOnlyLoopbackMessage)},
      {"http://localhost:9000", std::string(kTestGatewayOnlyLoopbackMessage)},
      {"https://127.0.0.1:9000", std::string(kTestGatewayOnlyLoopbackMessage)},
      {"http://127.0.0.1:9000/x", std::string(kTestGatewayOnlyLoopbackMessage)},
      {"http://127.0.0.1:9000/?", std::string(kTestGatewayOnlyLoopbackMessage)},
      {"http://127.0.0.1:9000/#", std::string(kTestGatewayOnlyLoopbackMessage)},
      {"http://user@127.0.0.1:9000", std::string(kTestGatewayOnlyLoopbackMessage)},
  };
  for (const Row& row : rows) {
    auto r = check_test_gateway(row.value, true);
    // One column holds either the routing base or the error message, so a single comparison checks
    // both outcomes.
    EXPECT_EQ(r ? *r : r.error().message, row.outcome) << row.value;
  }
  // Checked before the value itself.
  auto no_dir = check_test_gateway("not a url", false);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message, kTestGatewayNeedsDataDirMessage);
}

// The default directory is two fixed folders below LOCALAPPDATA; a relative LOCALAPPDATA gives no
// directory at all.
TEST(DefaultDataDir, FollowsTheUserDataBase) {
  TempDir dir;
  ScopedEnv local{"LOCALAPPDATA", dir.path().string()};
  auto d = default_data_dir();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, dir.path() / "Velquist" / "Connector");
  ScopedEnv relative{"LOCALAPPDATA", std::string("relative")};
  auto none = default_data_dir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kNoDataDirMessage);
}

class StartupTest : public ::testing::Test {
 protected:
  // An empty port means none was asked for on the command line.
  Result<std::unique_ptr<Store>> open(std::optional<std::uint16_t> port = {}) {
    return open_store(data_, port, vault_, runner_.executor());
  }
  // Maps success to "ok", so one comparison checks both success and the refusal text.
  std::string message_of(const Result<std::unique_ptr<Store>>& r) { return r ? "ok" : r.error().message; }
  // Pairs the fake vault with the runner's blocking pool for tasks that do vault jobs.
  VaultAccess access() { return {&vault_, &runner_.pool()}; }

  TempDir dir_;
  // Declared after dir_, so the temporary directory exists before its path is put in the
  // environment.
  ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.path().string()};
  // Does not exist yet, so open_store has to create the intermediate directories.
  fs::path data_ = dir_.path() / "data" / "nested";
  TaskRunner runner_;
  FakeVault vault_;
};

TEST_F(StartupTest, FirstStartCreatesSettingsAndTheLocalCredential) {
  auto store = open();
  ASSERT_TRUE(store) << store.error().message;
  const auto settings = snapshot_settings(**store);
  EXPECT_EQ(settings->port, DEFAULT_PORT);
  EXPECT_EQ(settings->local_auth.provider_id, "compatible");
  EXPECT_EQ(settings->local_auth.provider_origin, "http://127.0.0.1:18763");
  // The only entry is the local client credential, whose secret resolves to 64 characters.
  EXPECT_EQ(vault_.entry_count(), 1u);
  auto secret = runner_.run(resolve_local_client_secret(**store, access()));
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 64u);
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
  // Port 0 is refused after the lock file is made but before any settings or vault entry.
  EXPECT_EQ(message_of(open(0)), kPortMustBePositiveMessage);
  EXPECT_TRUE(fs::exists(data_ / "connector.lock"));
  EXPECT_FALSE(fs::exists(data_ / "settings.json"));
  EXPECT_EQ(vault_.entry_count(), 0u);

  ASSERT_TRUE(open(18763));
  // The successful store above is a temporary already destroyed, so the lock is free; the refusal
  // comes from 18764 differing from the saved 18763.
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
      {R"({"version":2,"port":1,"local_auth":["e","p","o"]})", "Unsupported connector settings version or port"},
  };
  for (const Row& row : rows) {
    std::ofstream(data_ / "settings.json", std::ios::trunc) << row.content;
    EXPECT_EQ(message_of(open()), row.message) << row.content;
    // Each invalid file is left byte for byte as it was.
    EXPECT_EQ(*read_file(data_ / "settings.json"), row.content);
  }
  fs::remove(data_ / "settings.json");
  // A directory at the settings path cannot be read as a file, and no credential is created.
  fs::create_directory(data_ / "settings.json");
  EXPECT_EQ(message_of(open()), kCannotReadSettingsMessage);
  EXPECT_EQ(vault_.entry_count(), 0u);
}

TEST_F(StartupTest, TheDataDirectoryMustBeAbsolute) {
  auto r = open_store("relative/dir", std::nullopt, vault_, runner_.executor());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kDataDirNotAbsoluteMessage);
  // Refused before anything is created on disk.
  EXPECT_FALSE(fs::exists("relative"));
}

Binding binding_of(char digit, std::string_view origin) {
  // Distinct digits give distinct 32-character entry ids, all under the generic provider id.
  return {"tvcred_" + std::string(32, digit), "compatible", std::string(origin)};
}

class ForgetTest : public StartupTest {
 protected:
  // Settings that refer to six entries besides the local client credential.
  void SetUp() override {
    auto store = open();
    ASSERT_TRUE(store);
    store_ = std::move(*store);
    runner_.run(add_references(*store_));
    // The local client credential already has an entry from open_store, so only the other six
    // bindings get one.
    for (const Binding& b : list()) {
      if (!vault_.payload(b.entry)) {
        ASSERT_TRUE(create_vault_credential(vault_, b, SecretString("secret")));
      }
    }
  }

  // Clones the settings under the store lock and commits them, so the six references go in through
  // one commit.
  static Task<void> add_references(Store& store) {
    Store::Locked locked = co_await store.lock();
    Settings s = clone_settings(locked.state().settings);
    s.provider_keys[HostedProvider::cerebras] = binding_of('2', CEREBRAS_API_ORIGIN);
    s.provider_keys[HostedProvider::nvidia] = {"tvcred_" + std::string(32, '1'), "nvidia", std::string(NVIDIA_API_ORIGIN)};
    s.account = binding_of('3', SERVICE_BASE_URL);
    s.local_selection = LocalSelection{"http://127.0.0.1:8080/v1", {"m", {}, {}, {}, {}, {}, {}}, ClientKind::hermes};
    s.local_api_key = binding_of('4', "http://127.0.0.1:8080");
    community::Selection o;
    o.provider_id = o.endpoint_id = o.material_revision_id = o.price_revision_id = o.privacy_revision_id =
        o.connection_id = o.tenant = "id";
    o.offering_id = "offer";
    o.base_url = "https://host.example/v1";
    o.auth_mode = "bearer";
    o.served_model_id = "model";
    o.profile = "vlq.chat.v1";
    o.provider_name = "Host";
    s.community["offer"] = CommunitySaved{o, binding_of('5', SERVICE_BASE_URL), binding_of('6', "https://host.example")};
    EXPECT_TRUE(commit_locked(locked, std::move(s)));
  }

  // The order matters: AFailedDeletionKeepsTheRestForARetry expects deletions in this order, with
  // the account at index 2.
  std::vector<Binding> list() {
    const auto s = snapshot_settings(*store_);
    return {s->provider_keys.at(HostedProvider::nvidia), s->provider_keys.at(HostedProvider::cerebras), *s->account,
            *s->local_api_key, s->community.at("offer").account, *s->community.at("offer").provider_key,
            s->local_auth};
  }

  Result<void> forget(std::string* printed) {
    // The command prints to a temporary file, and up to 512 bytes are read back as the printed
    // text.
    std::FILE* out = std::tmpfile();
    auto r = runner_.run(forget_credentials(*store_, access(), out));
    std::rewind(out);
    char buf[512] = {};
    printed->assign(buf, std::fread(buf, 1, sizeof buf, out));
    std::fclose(out);
    return r;
  }

  std::unique_ptr<Store> store_;
};

TEST_F(ForgetTest, DeletesEveryEntryThenTheSettingsFile) {
  ASSERT_EQ(vault_.entry_count(), 7u);
  std::string printed;
  ASSERT_TRUE(forget(&printed));
  // The confirmation is printed only after every entry and the settings file are gone.
  EXPECT_EQ(printed, FORGET_CONFIRMATION);
  EXPECT_EQ(vault_.entry_count(), 0u);
  EXPECT_FALSE(fs::exists(data_ / "settings.json"));
}

TEST_F(ForgetTest, AFailedDeletionKeepsTheRestForARetry) {
  const std::vector<Binding> bindings = list();
  // Fails the third deletion: the two before it are done, and it and all later ones are kept,
  // along with the file and with nothing printed.
  vault_.inject(VaultOp::remove, Fault::fail, bindings[2].entry);
  std::string printed;
  auto r = forget(&printed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "OS credential store delete failed");
  EXPECT_EQ(printed, "");
  EXPECT_FALSE(vault_.payload(bindings[0].entry));
  EXPECT_FALSE(vault_.payload(bindings[1].entry));
  for (std::size_t i = 2; i < bindings.size(); ++i) EXPECT_TRUE(vault_.payload(bindings[i].entry)) << i;
  EXPECT_TRUE(fs::exists(data_ / "settings.json"));

  // Running it again finishes the job; the entries already gone count as deleted.
  vault_.clear_faults();
  ASSERT_TRUE(forget(&printed));
  EXPECT_EQ(vault_.entry_count(), 0u);
}

TEST_F(ForgetTest, AnOutsideChangeStopsItBeforeAnyDeletion) {
  // A file change made outside the store is found before any entry is deleted.
  std::ofstream(data_ / "settings.json", std::ios::app) << "\n";
  std::string printed;
  auto r = forget(&printed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kForgetChangedMessage);
  EXPECT_EQ(vault_.entry_count(), 7u);
}

TEST_F(ForgetTest, AnAbortedDeletionIsReportedAsSuch) {
  // Every read aborts, so the command fails with its task message and deletes nothing.
  vault_.inject(VaultOp::read, Fault::abort);
  std::string printed;
  auto r = forget(&printed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kForgetTaskFailedMessage);
  EXPECT_EQ(vault_.entry_count(), 7u);
}

}  // namespace
}  // namespace vlq
