/*
 * Implements the settings writers for community connections. A save takes the store lock, writes a
 * fresh vault entry and guards it with an UncommittedEntry until the settings copy is committed.
 * It then releases the lock and deletes the entries the commit no longer names. Removal runs in
 * the other order: under the lock it checks that the file is unchanged, deletes the vault entries
 * on the blocking pool, and only then commits settings without the connection.
 */
#include "store/community_connections.hpp"

#include "base/constants.hpp"
#include "records/credential_form.hpp"
#include "records/settings_validation.hpp"
#include "runtime/blocking.hpp"
#include "store/credential_store.hpp"
#include "store/settings_store.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>

namespace vlq {

namespace {

// Whether a re-imported offering still sends its bearer credential to the
// same host in the same way, so that the saved key may stay with it.
bool keeps_key(const community::Selection& old, const community::Selection& now) {
  // If a re-import moves base_url to another host, the saved key is dropped. Keeping it would send
  // that bearer credential to the new host.
  return old.provider_id == now.provider_id && old.base_url == now.base_url &&
         old.auth_mode == now.auth_mode;
}

// Writes `secret` under a new binding for `provider_id` and `origin` on the
// blocking pool; gives the binding.
Task<Result<Binding>> write_new_entry(VaultAccess vault, std::string_view provider_id,
                                      std::string_view origin, SecretString secret) {
  // Every write gets a new binding, because an entry is never overwritten; replacing a secret
  // means a new entry plus deletion of the old one.
  auto binding = new_credential_binding(provider_id, origin);
  if (!binding) co_return binding.error();
  auto written = co_await vault_create_task(vault, clone_binding(*binding), std::move(secret),
                                            kCommunityVaultWriteFailedMessage);
  if (!written) co_return written.error();
  co_return std::move(*binding);
}

// Deletes an entry that the committed settings no longer name.
Task<Result<void>> delete_unreferenced(VaultAccess vault, const Binding& binding) {
  co_return co_await start_vault_cleanup(vault, clone_binding(binding),
                                         kCommunityCleanupFailedMessage);
}

}  // namespace

Task<Result<void>> save_community_connection(Store& store, VaultAccess vault,
                                             community::Selection offering, SecretString token) {
  // The offering is validated before the store lock is awaited, so a bad request never waits on
  // other writers.
  if (auto valid = validate_community_offering(offering); !valid) co_return valid.error();
  Store::Locked locked = co_await store.lock();
  Settings copy = clone_settings(locked.state().settings);

  auto account = co_await write_new_entry(vault, "compatible", SERVICE_BASE_URL, std::move(token));
  if (!account) co_return account.error();
  // Until committed() is called, this guard stands for the new token entry, and the failure path
  // awaits its take_out.
  UncommittedEntry entry(vault, clone_binding(*account));

  std::optional<CommunitySaved> old;
  if (auto it = copy.community.find(offering.offering_id); it != copy.community.end()) {
    // The earlier connection is moved out of the copy, so its bindings stay available for the
    // carry-over test and the deletions after the commit.
    old = std::move(it->second);
    copy.community.erase(it);
  }
  std::optional<Binding> kept;
  if (old && keeps_key(old->selection, offering)) kept = clone_optional_binding(old->provider_key);
  std::string key = offering.offering_id;
  copy.community.emplace(
      std::move(key), CommunitySaved{std::move(offering), *account, clone_optional_binding(kept)});

  // On a failed commit the settings keep naming only the old entries, so only the new token entry
  // is taken out.
  if (auto committed = co_await commit_locked(locked, std::move(copy)); !committed) {
    co_await entry.take_out();
    co_return committed.error();
  }
  entry.committed();
  // The store lock is released first, so that the vault deletions below do not hold back other
  // store requests.
  locked.unlock();

  // A first import replaced nothing, so there is nothing to delete.
  if (!old) co_return Result<void>();
  if (auto deleted = co_await delete_unreferenced(vault, old->account); !deleted)
    co_return deleted.error();
  // The old key is deleted only when it was not carried over. With the same provider_id, base_url
  // and auth_mode, `kept` names the same binding and the key stays.
  if (old->provider_key && optional_bindings_differ(old->provider_key, kept)) {
    if (auto deleted = co_await delete_unreferenced(vault, *old->provider_key); !deleted)
      co_return deleted.error();
  }
  co_return Result<void>();
}

Task<Result<void>> save_community_credential(Store& store, VaultAccess vault,
                                             std::string_view offering_id,
                                             SecretString credential) {
  // The credential's form is checked before the store lock is taken.
  if (!valid_bearer_credential_form(credential.view()))
    co_return Error::of(kBearerCredentialFormMessage);
  Store::Locked locked = co_await store.lock();
  Settings copy = clone_settings(locked.state().settings);
  auto it = copy.community.find(std::string(offering_id));
  if (it == copy.community.end()) co_return Error::of(kImportCommunityFirstMessage);
  CommunitySaved& saved = it->second;
  // Only offerings with auth_mode "bearer" take a credential; any other mode is refused before
  // anything is written.
  if (saved.selection.auth_mode != "bearer") co_return Error::of(kNoCredentialRequiredMessage);
  auto origin = canonical_provider_origin(saved.selection.base_url);
  if (!origin) co_return origin.error();

  auto key = co_await write_new_entry(vault, "compatible", *origin, std::move(credential));
  if (!key) co_return key.error();
  UncommittedEntry entry(vault, clone_binding(*key));
  // `saved` refers into `copy`, so after the exchange the committed settings name the new key,
  // while `old` keeps the previous binding for deletion.
  const std::optional<Binding> old = std::exchange(saved.provider_key, std::move(*key));

  if (auto committed = co_await commit_locked(locked, std::move(copy)); !committed) {
    co_await entry.take_out();
    co_return committed.error();
  }
  entry.committed();
  locked.unlock();

  // The previous key is deleted only after the new one is committed, so a failure here leaves a
  // stray entry rather than a connection without a key.
  if (old) co_return co_await delete_unreferenced(vault, *old);
  co_return Result<void>();
}

Result<void> delete_community_credentials(VaultBackend& vault, const Binding& account,
                                          const std::optional<Binding>& provider_key) {
  // The token entry goes first. If its deletion fails, the key entry is not attempted and the
  // error is returned.
  if (auto deleted = delete_vault_credential(vault, account); !deleted) return deleted;
  if (provider_key) return delete_vault_credential(vault, *provider_key);
  return {};
}

Task<Result<void>> remove_community_saved(Store& store, VaultAccess vault,
                                          std::string_view offering_id,
                                          std::optional<std::string> expected_account_entry) {
  Store::Locked locked = co_await store.lock();
  const CommunityMap& saved = locked.state().settings.community;
  auto it = saved.find(std::string(offering_id));
  // Another request removed it meanwhile: nothing is left to do.
  if (it == saved.end()) co_return Result<void>();
  // The connection found here is the one deleted; one imported again since
  // the caller read it (and revoked its token) is not.
  if (expected_account_entry && *expected_account_entry != it->second.account.entry)
    co_return Error::of(kCommunityReimportedWhileRemovingMessage);
  // The clone gives the job and the erase below their own bindings instead of references into the
  // store's live state.
  const CommunitySaved found = clone_community_saved(it->second);
  // The vault entries are deleted only while the file on disk still matches the loaded state.
  if (!co_await settings_file_unchanged(locked))
    co_return Error::of(kSettingsChangedBeforeRemovalMessage);

  // The job runs on the blocking pool, so it captures the vault pointer and copies of both
  // bindings by value.
  auto job = [vault = vault.vault, account = found.account, key = found.provider_key] {
    return delete_community_credentials(*vault, account, key);
  };
  auto deleted = co_await run_blocking(*vault.pool, std::move(job), JobWait::to_end);
  // The outer failure means the job did not complete; the inner one is the deletion's own error.
  if (!deleted) co_return Error::of(kCommunityRemovalFailedMessage);
  if (!*deleted) co_return deleted->error();

  // The settings are committed only after the deletions succeed. A failed deletion leaves the
  // connection saved, so its references remain for a retry.
  Settings copy = clone_settings(locked.state().settings);
  copy.community.erase(found.selection.offering_id);
  co_return co_await commit_locked(locked, std::move(copy));
}

}  // namespace vlq
