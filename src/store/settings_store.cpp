/*
 * Implements the settings store's transactions. Readers take the atomically published immutable
 * Settings. Writers lock, clone the state's settings, change the clone and pass it to
 * commit_locked, which runs the synchronous commit_settings on the blocking pool. Only on success
 * does commit_locked update the locked state and publish a new snapshot. The saving and removing
 * functions place their vault work around that commit: a save creates the new entry before
 * committing and deletes the replaced one afterwards, outside the lock; a removal deletes the
 * entry first and commits afterwards.
 */
#include "store/settings_store.hpp"

#include "base/constants.hpp"
#include "base/crypto.hpp"
#include "platform/files.hpp"
#include "records/credential_form.hpp"
#include "records/import_document.hpp"
#include "records/settings_validation.hpp"
#include "runtime/blocking.hpp"
#include "store/credential_store.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vlq {

namespace {

// "settings.json" → "settings.<16 hex>.tmp" in the same directory.
Result<std::filesystem::path> temporary_path(const std::filesystem::path& settings_path) {
  auto hex = random_hex(8);
  if (!hex) return hex.error();
  std::filesystem::path temp = settings_path;
  // replace_extension replaces ".json" and inserts the separating dot itself, so the file stays in
  // the settings file's directory.
  temp.replace_extension(std::string(hex->view()) + ".tmp");
  return temp;
}

Binding* current_binding(Settings& s, CredentialTarget target) {
  // For an account target the provider field is ignored.
  if (target.kind == CredentialTarget::Kind::account) return s.account ? &*s.account : nullptr;
  auto it = s.provider_keys.find(target.provider);
  return it == s.provider_keys.end() ? nullptr : &it->second;
}

Result<Binding> new_binding_for(CredentialTarget target) {
  if (target.kind == CredentialTarget::Kind::account)
    return new_credential_binding("compatible", SERVICE_BASE_URL);
  // Every provider other than nvidia gets a "compatible" binding on the Cerebras origin.
  if (target.provider == HostedProvider::nvidia)
    return new_credential_binding("nvidia", NVIDIA_API_ORIGIN);
  return new_credential_binding("compatible", CEREBRAS_API_ORIGIN);
}

}  // namespace

Store::Store(std::filesystem::path settings_path, FileLock instance_lock, StoreState state,
             const boost::asio::any_io_executor& executor, BlockingPool& pool)
    : settings_path_(std::move(settings_path)),
      pool_(&pool),
      instance_lock_(std::move(instance_lock)),
      mutex_(executor),
      state_(std::move(state)),
      published_(std::make_shared<const Settings>(clone_settings(state_.settings))) {}

Task<Store::Locked> Store::lock() {
  // The guard moves into Locked, so the mutex stays held until the Locked is destroyed or unlock()
  // is called.
  AsyncMutex::Guard guard = co_await mutex_.lock();
  co_return Locked(std::move(guard), this);
}

std::shared_ptr<const Settings> snapshot_settings(const Store& store) {
  return store.published();
}

Result<std::string> commit_settings(const std::filesystem::path& settings_path,
                                    const std::string* expected, const Settings& settings) {
  auto current = read_file(settings_path);
  // With `expected`, the file must read back byte for byte; without it, only not_found passes. A
  // read error of any other kind counts as a change.
  const bool unchanged = expected ? (current && *current == *expected)
                                  : (!current && current.error() == ReadFileError::not_found);
  if (!unchanged) return Error::of(kSettingsChangedMessage);

  // Validation comes after the change check, so an outside change is reported even for invalid
  // settings.
  if (auto valid = validate_settings(settings); !valid) return valid.error();

  std::string bytes = encode_settings_file(settings);
  // The file must give back what was meant: a value the reader refuses (an
  // offering's free JSON sits several levels deeper here than in the answer
  // that brought it) would make the next start fail.
  if (auto back = deserialize_settings(bytes); !back || *back != settings)
    return Error::of(kSettingsEncodeMessage);

  // Failing to draw random bytes for the name is reported as a failure to create the transaction.
  auto temp = temporary_path(settings_path);
  if (!temp) return Error::of(kSettingsCreateMessage);
  auto replaced = replace_file_atomically(settings_path, *temp, bytes);
  if (!replaced) {
    switch (replaced.error()) {
      case ReplaceFileError::create:
        return Error::of(kSettingsCreateMessage);
      case ReplaceFileError::write:
        return Error::of(kSettingsSaveMessage);
      case ReplaceFileError::rename:
        return Error::of(kSettingsCommitMessage);
    }
  }
  // These bytes become the next `expected`, through file_bytes.
  return bytes;
}

Task<Result<void>> commit_locked(Store::Locked& locked, Settings settings) {
  // The job works on its own copies, which stay valid whatever becomes of
  // the caller; the new settings are shared with the readers afterwards.
  auto shared = std::make_shared<const Settings>(std::move(settings));
  // The path and the expected bytes are copied into the job; `shared` keeps the settings alive
  // until the job ends.
  auto job = [path = locked.settings_path(), expected = locked.state().file_bytes, shared] {
    return commit_settings(path, &expected, *shared);
  };
  // JobWait::to_end waits for the job even if the caller is cancelled, so the state below is
  // updated only once the file's fate is known.
  auto bytes = co_await run_blocking(locked.pool(), std::move(job), JobWait::to_end);
  // An empty outer result means the job did not end normally. An error inside it is
  // commit_settings' own message and is passed through unchanged.
  if (!bytes) co_return Error::of(kSettingsCommitMessage);
  if (!*bytes) co_return bytes->error();
  // Readers switch to the new settings only once file and memory agree.
  locked.state().settings = clone_settings(*shared);
  locked.state().file_bytes = std::move(**bytes);
  locked.store_->published_.store(std::move(shared));
  co_return Result<void>();
}

Task<bool> settings_file_unchanged(Store::Locked& locked) {
  auto job = [path = locked.settings_path()] { return read_file(path); };
  auto on_disk = co_await run_blocking(locked.pool(), std::move(job));
  // The file counts as unchanged only if the job ended normally, the read succeeded and the bytes
  // equal file_bytes.
  const bool unchanged = on_disk && *on_disk && **on_disk == locked.state().file_bytes;
  co_return unchanged;
}

std::optional<Binding> clone_optional_binding(const std::optional<Binding>& b) {
  return b;
}

Task<Result<std::optional<std::string>>> save_credential(Store& store, VaultAccess vault,
                                                         CredentialTarget target,
                                                         SecretString secret,
                                                         std::optional<Selection> selection) {
  if (selection) {
    // The model is checked before locking, so an invalid selection costs no lock and no vault
    // work.
    if (auto valid = validate_model(selection->model); !valid) co_return valid.error();
  }
  Store::Locked locked = co_await store.lock();

  // Each save creates a fresh binding, so an existing entry is never overwritten in place.
  auto binding = new_binding_for(target);
  if (!binding) co_return binding.error();
  // The vault task takes a clone, and the original stays for the settings copy and for the
  // rollback entry.
  Binding for_vault = clone_binding(*binding);
  auto created = co_await vault_create_task(vault, std::move(for_vault), std::move(secret),
                                            kCredentialWriteFailedMessage);
  if (!created) co_return created.error();
  // From here on the new entry is taken out again unless the commit
  // succeeds, also when this coroutine ends by a cancellation.
  UncommittedEntry entry(vault, clone_binding(*binding));

  Settings copy = clone_settings(locked.state().settings);
  std::optional<Binding> replaced;
  if (target.kind == CredentialTarget::Kind::account) {
    // std::exchange keeps the previous account binding, if any, as the one to delete after the
    // commit.
    replaced = std::exchange(copy.account, *binding);
    copy.processing_consent_revision = std::string(HOSTED_CONSENT_REVISION);
  } else {
    auto it = copy.provider_keys.find(target.provider);
    // The old binding is copied before insert_or_assign overwrites it.
    if (it != copy.provider_keys.end()) replaced = it->second;
    copy.provider_keys.insert_or_assign(target.provider, *binding);
  }
  // Without a selection, the saved one is kept.
  if (selection) copy.selection = std::move(*selection);

  if (auto committed = co_await commit_locked(locked, std::move(copy)); !committed) {
    // The new entry is never referenced: take it out again, whatever that
    // deletion's outcome.
    co_await entry.take_out();
    co_return committed.error();
  }
  // This disarms the rollback: from now on the settings reference the new entry.
  entry.committed();
  // The lock is released before the replaced entry is deleted, so that deletion never holds up
  // other writers.
  locked.unlock();

  // When nothing was replaced there is nothing to delete and no warning to give.
  if (!replaced) co_return std::optional<std::string>();
  co_return co_await delete_replaced_credential(vault, std::move(*replaced), kOldCredentialWarning,
                                                kOldCredentialCleanupFailedMessage);
}

Task<Result<std::optional<std::string>>> save_account_credential(
    Store& store, VaultAccess vault, SecretString secret, std::optional<Selection> selection) {
  // The form check runs before save_credential takes the lock; a bad credential touches neither
  // store nor vault.
  if (auto form = validate_account_credential(secret.view()); !form) co_return form.error();
  co_return co_await save_credential(store, vault, CredentialTarget::account(), std::move(secret),
                                     std::move(selection));
}

Task<Result<std::optional<std::string>>> save_provider_credential(Store& store, VaultAccess vault,
                                                                  HostedProvider provider,
                                                                  SecretString key) {
  // A provider key in the wrong form is refused before any lock or vault work.
  if (!valid_provider_key_form(key.view())) co_return Error::of(kProviderKeyFormMessage);
  co_return co_await save_credential(store, vault, CredentialTarget::of(provider), std::move(key),
                                     std::nullopt);
}

Task<Result<void>> remove_credential(Store& store, VaultAccess vault, CredentialTarget target,
                                     std::optional<std::string> expected_entry) {
  Store::Locked locked = co_await store.lock();
  const Binding* current = current_binding(locked.state().settings, target);
  // A target with no saved credential succeeds without any vault or file work.
  if (current == nullptr) co_return Result<void>();
  // This guards against removing a binding that a concurrent save put in place after the caller
  // looked.
  if (expected_entry && *expected_entry != current->entry) {
    co_return Error::of(kAccountChangedWhileDisconnectingMessage);
  }
  // The outside-change check comes before the vault deletion, so an entry is not deleted on the
  // strength of stale references.
  if (!co_await settings_file_unchanged(locked))
    co_return Error::of(kSettingsChangedBeforeRemovalMessage);

  Binding to_delete = clone_binding(*current);
  auto deleted =
      co_await vault_delete_task(vault, std::move(to_delete), kCredentialRemovalFailedMessage);
  // If the vault deletion fails, the settings are not touched and the reference remains.
  if (!deleted) co_return deleted.error();

  Settings copy = clone_settings(locked.state().settings);
  if (target.kind == CredentialTarget::Kind::account) {
    copy.account.reset();
    // The consent revision goes together with the account binding, mirroring save_credential.
    copy.processing_consent_revision.reset();
  } else {
    copy.provider_keys.erase(target.provider);
  }
  // If this commit fails, the vault entry is already deleted while the file still holds its
  // reference.
  co_return co_await commit_locked(locked, std::move(copy));
}

}  // namespace vlq
