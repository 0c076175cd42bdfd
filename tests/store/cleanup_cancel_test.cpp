// Clean-up that no cancellation can skip: a change whose caller is
// cancelled (terminally, as a gateway request whose client goes away)
// still leaves every vault entry referenced by the settings and every
// reference with its entry. The store's own credential saves and the local
// runtime route of the setup API, which does its clean-up with the same
// building blocks, are driven through each point where the cancellation can
// land: while a new entry is written, during the commit (which then
// succeeds or fails), and while a clean-up deletion runs.

#include "store/settings_store.hpp"

#include "platform/files.hpp"
#include "setup_api/local_routes.hpp"
#include "store/credential_store.hpp"
#include "store/open_store.hpp"
#include "support/fake_vault.hpp"
#include "support/held_file.hpp"
#include "support/run_task.hpp"
#include "support/table_row.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <fstream>
#include <functional>
#include <set>
#include <string>

namespace vlq {
namespace {

using namespace std::chrono_literals;
using test::FakeVault;
using test::ScopedEnv;
using test::TaskRunner;
using test::TempDir;
using test::VaultOp;
namespace fs = std::filesystem;

const std::string kKey = "nvapi-secret-value-0001";
const std::string kLocalKey = "runtime-key-000000001";
const std::string kBaseUrl = "http://127.0.0.1:8080/v1";

// Where the terminal cancellation is emitted.
enum class CancelAt : std::uint8_t {
  writing_entry,  // while the new entry is written to the vault
  committing,     // while the commit waits to read the settings file
  deleting,       // while the first deletion runs
};

struct Scenario {
  CancelAt at;
  bool commit_fails;  // the settings file was changed by another hand
};

// One connector: a store in its own data directory, a vault, a loop and a
// blocking pool, and the cancellation signal of the operation under test.
class World {
 public:
  explicit World(fs::path data) : data_(std::move(data)) {
    auto store = open_store(data_, std::nullopt, vault_, runner_.executor(), runner_.pool());
    EXPECT_TRUE(store) << store.error().message;
    if (store) store_ = std::move(*store);
  }

  Store& store() { return *store_; }
  FakeVault& vault() { return vault_; }
  VaultAccess access() { return {&vault_, &runner_.pool()}; }
  TaskRunner& runner() { return runner_; }
  Settings settings() { return *snapshot_settings(*store_); }
  fs::path settings_path() const { return data_ / "settings.json"; }
  std::string file() {
    auto bytes = read_file(settings_path());
    return bytes ? *bytes : std::string("<missing>");
  }

  // Runs `task` to its end under the cancellation signal, which is emitted
  // as `scenario` says; then waits for every job the task started. Gives
  // whether the task ended by an exception.
  template <class T>
  bool run(Task<T> task, Scenario scenario) {
    bool emitted = false;
    auto emit_once = [&] {
      if (std::exchange(emitted, true)) return;
      EXPECT_TRUE(test::on_loop_within(
          runner_.io(), [&] { signal_.emit(boost::asio::cancellation_type::terminal); }, 5s))
          << "the loop did not take the cancellation";
    };
    vault_.on_call([&](VaultOp op, const std::string&) {
      if ((op == VaultOp::write && scenario.at == CancelAt::writing_entry) ||
          (op == VaultOp::remove && scenario.at == CancelAt::deleting)) {
        emit_once();
      }
    });
    const std::string bytes = file();
    const std::string other = bytes + " ";
    std::optional<test::HeldFile> held;
    if (scenario.at == CancelAt::committing) {
      held.emplace(settings_path(), emit_once, scenario.commit_fails ? other : bytes);
    } else if (scenario.commit_fails) {
      std::ofstream(settings_path(), std::ios::trunc) << other;
    }

    bool finished = false;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        runner_.io(), std::move(task),
        boost::asio::bind_cancellation_slot(signal_.slot(), [&](std::exception_ptr e, T) {
          failure = e;
          finished = true;
        }));
    runner_.io().restart();
    runner_.io().run();
    runner_.pool().join();
    if (held) {
      EXPECT_TRUE(held->served());
    }
    vault_.on_call({});
    EXPECT_TRUE(finished);
    EXPECT_TRUE(emitted) << "the cancellation point was never reached";
    return failure != nullptr;
  }

  // Every vault entry is one the settings refer to, and every reference
  // has its entry: nothing orphaned, nothing dangling.
  void expect_vault_matches_settings() {
    const Settings s = settings();
    std::set<std::string> referenced = {s.local_auth.entry};
    for (const auto& [provider, b] : s.provider_keys) referenced.insert(b.entry);
    if (s.account) referenced.insert(s.account->entry);
    if (s.local_api_key) referenced.insert(s.local_api_key->entry);
    for (const std::string& entry : referenced) {
      EXPECT_TRUE(vault_.payload(entry)) << "no entry for " << entry;
    }
    EXPECT_EQ(vault_.entry_count(), referenced.size()) << "an entry is orphaned";
  }

 private:
  fs::path data_;
  FakeVault vault_;
  TaskRunner runner_;
  std::unique_ptr<Store> store_;
  boost::asio::cancellation_signal signal_;
};

class CleanupTest : public ::testing::Test {
 protected:
  fs::path next_data_dir() { return dir_.path() / ("data" + std::to_string(++worlds_)); }

  TempDir dir_;
  ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.path().string()};
  int worlds_ = 0;
};

// Expected: whether the new credential ended up saved.
const test::Row<Scenario, bool> kReplacingRows[] = {
    {"cancelled while the new entry is written", {CancelAt::writing_entry, false}, false},
    {"cancelled during a commit that fails", {CancelAt::committing, true}, false},
    {"cancelled while the failed commit's new entry is deleted", {CancelAt::deleting, true}, false},
    {"cancelled during a commit that succeeds", {CancelAt::committing, false}, true},
    {"cancelled while the replaced entry is deleted", {CancelAt::deleting, false}, true},
};

TEST_F(CleanupTest, ReplacingAProviderKey) {
  for (const auto& row : kReplacingRows) {
    SCOPED_TRACE(row.name);
    World world(next_data_dir());
    const auto target = CredentialTarget::of(HostedProvider::nvidia);
    ASSERT_TRUE(world.runner().run(
        save_credential(world.store(), world.access(), target, SecretString(kKey), {})));
    const Binding old = world.settings().provider_keys.at(HostedProvider::nvidia);

    world.run(save_credential(world.store(), world.access(), target, SecretString(kKey + "2"), {}),
              row.input);

    const Binding now = world.settings().provider_keys.at(HostedProvider::nvidia);
    EXPECT_EQ(now.entry != old.entry, row.expected);
    world.expect_vault_matches_settings();
    if (!row.input.commit_fails) {
      EXPECT_EQ(world.file(), encode_settings_file(world.settings()));
    }
  }
}

TEST_F(CleanupTest, ReplacingTheLocalRuntimeKey) {
  auto config = [](const std::string& key) {
    LocalConfig c;
    c.selection =
        LocalSelection{kBaseUrl, {"local-model", {}, {}, {}, {}, {}, {}}, ClientKind::hermes};
    c.api_key = SecretString(key);
    return Result<LocalConfig>(std::move(c));
  };
  for (const auto& row : kReplacingRows) {
    SCOPED_TRACE(row.name);
    World world(next_data_dir());
    auto first =
        world.runner().run(apply_local_config(world.store(), world.access(), config(kLocalKey)));
    ASSERT_TRUE(first) << first.error().message;
    const Binding old = *world.settings().local_api_key;

    world.run(apply_local_config(world.store(), world.access(), config(kLocalKey + "2")),
              row.input);

    EXPECT_EQ(world.settings().local_api_key->entry != old.entry, row.expected);
    world.expect_vault_matches_settings();
    if (!row.input.commit_fails) {
      EXPECT_EQ(world.file(), encode_settings_file(world.settings()));
    }
  }
}

TEST_F(CleanupTest, RemovingTheLocalRuntimeRoute) {
  const test::Row<Scenario, bool> rows[] = {
      {"cancelled during the commit", {CancelAt::committing, false}, true},
      {"cancelled while the entry is deleted", {CancelAt::deleting, false}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World world(next_data_dir());
    LocalConfig c;
    c.selection =
        LocalSelection{kBaseUrl, {"local-model", {}, {}, {}, {}, {}, {}}, ClientKind::hermes};
    c.api_key = SecretString(kLocalKey);
    ASSERT_TRUE(
        world.runner().run(apply_local_config(world.store(), world.access(), std::move(c))));

    world.run(remove_local_config(world.store(), world.access()), row.input);

    EXPECT_EQ(!world.settings().local_selection, row.expected);
    world.expect_vault_matches_settings();
    EXPECT_EQ(world.file(), encode_settings_file(world.settings()));
  }
}

}  // namespace
}  // namespace vlq
