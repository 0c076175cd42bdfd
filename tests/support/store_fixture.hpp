#pragma once
// StoreFixture: the settings store of a temporary data directory, opened as
// the program opens it, with an in-memory vault, an event loop and a
// blocking pool beside it. LOCALAPPDATA points into the temporary
// directory, so the vault's coordination lock stays there too.
//
// sample_offering: a community offering that passes validation.

#include "base/constants.hpp"
#include "platform/files.hpp"
#include "store/open_store.hpp"
#include "store/settings_store.hpp"
#include "support/fake_vault.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vlq::test {

class StoreFixture : public ::testing::Test {
 protected:
  // Releases the store (and its instance lock), then opens the data
  // directory again.
  ::testing::AssertionResult reopen() {
    store_.reset();
    auto store = open_store(data_, std::nullopt, vault_, runner_.executor(), runner_.pool());
    if (!store) return ::testing::AssertionFailure() << store.error().message;
    store_ = std::move(*store);
    return ::testing::AssertionSuccess();
  }
  VaultAccess vault() { return {&vault_, &runner_.pool()}; }
  std::filesystem::path settings_path() const { return data_ / "settings.json"; }
  std::string file() {
    auto bytes = read_file(settings_path());
    return bytes ? *bytes : std::string("<missing>");
  }
  Settings settings() { return *snapshot_settings(*store_); }
  // Changes the settings as every writer does: under the lock, committed.
  static Task<Result<void>> change(Store& store, std::function<void(Settings&)> edit) {
    Store::Locked locked = co_await store.lock();
    Settings copy = clone_settings(locked.state().settings);
    edit(copy);
    co_return co_await commit_locked(locked, std::move(copy));
  }

  TempDir dir_;
  ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.path().string()};
  std::filesystem::path data_ = dir_.path() / "data";
  TaskRunner runner_;
  FakeVault vault_;
  std::unique_ptr<Store> store_;
};

inline community::Selection sample_offering(const std::string& offering_id) {
  community::Selection o;
  o.provider_id = o.endpoint_id = o.material_revision_id = o.price_revision_id =
      o.privacy_revision_id = o.connection_id = o.tenant = "id";
  o.offering_id = offering_id;
  o.base_url = "https://host.example/v1";
  o.auth_mode = "bearer";
  o.served_model_id = "model";
  o.profile = std::string(COMMUNITY_PROFILE);
  o.provider_name = "Host";
  return o;
}

}  // namespace vlq::test
