#pragma once
// The settings store: the in-memory Settings and the exact bytes last read
// from or written to settings.json, behind one asynchronous mutex, plus the
// data directory's instance lock for as long as the store lives.
//
// Readers never wait for the lock: snapshot_settings hands out the
// committed settings as an immutable shared copy, which a writer swaps in
// when its commit succeeds, so a reader sees the settings before a commit
// or after it, never a mix, and never waits behind a writer's vault work. Writers follow one
// pattern: lock, copy the settings, change the copy, commit_locked (which checks the file still
// holds file_bytes, validates, writes a temporary file beside it and moves it over), and only on
// success swap the copy in. A failed transaction changes nothing. Vault work may run while the lock
// is held; the store lock is always taken before the vault's coordination lock.
//
// The file work of a writer (the commit, the check for an outside change)
// runs on the store's blocking pool, never on the caller's event loop.
// Once a commit has started, it is waited for to its end even when the
// caller is cancelled meanwhile, so that the state always matches the file.

#include "base/result.hpp"
#include "platform/file_lock.hpp"
#include "records/settings.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"
#include "store/vault_tasks.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vlq {

struct StoreState {
  Settings settings;       // always passes validate_settings
  std::string file_bytes;  // what settings.json held when this process last read or wrote it
};

class Store {
 public:
  // Exclusive access to the state while the guard is held.
  class Locked {
   public:
    StoreState& state() noexcept { return *state_; }
    const std::filesystem::path& settings_path() const noexcept { return *path_; }
    BlockingPool& pool() const noexcept { return store_->pool(); }
    // Releases the lock early; state() must not be used afterwards.
    void unlock() noexcept { guard_.unlock(); }

   private:
    friend class Store;
    friend Task<Result<void>> commit_locked(Locked& locked, Settings settings);
    Locked(AsyncMutex::Guard guard, Store* store)
        : guard_(std::move(guard)),
          state_(&store->state_),
          path_(&store->settings_path_),
          store_(store) {}
    AsyncMutex::Guard guard_;
    StoreState* state_;
    const std::filesystem::path* path_;
    Store* store_;
  };

  // `pool` runs the store's file work; it must outlive the store.
  Store(std::filesystem::path settings_path, FileLock instance_lock, StoreState state,
        const boost::asio::any_io_executor& executor, BlockingPool& pool);

  const std::filesystem::path& settings_path() const noexcept { return settings_path_; }
  BlockingPool& pool() const noexcept { return *pool_; }
  Task<Locked> lock();

  // The committed settings; thread-safe, never waits for the lock.
  std::shared_ptr<const Settings> published() const { return published_.load(); }

 private:
  friend Task<Result<void>> commit_locked(Locked& locked, Settings settings);

  std::filesystem::path settings_path_;
  BlockingPool* pool_;
  FileLock instance_lock_;
  AsyncMutex mutex_;
  StoreState state_;
  std::atomic<std::shared_ptr<const Settings>> published_;
};

inline constexpr std::string_view kSettingsChangedMessage =
    "Connector settings changed outside this process; restart before saving";
inline constexpr std::string_view kSettingsEncodeMessage =
    "Cannot encode public connector settings";
inline constexpr std::string_view kSettingsCreateMessage =
    "Cannot create connector settings transaction";
inline constexpr std::string_view kSettingsSaveMessage =
    "Cannot save connector settings transaction";
inline constexpr std::string_view kSettingsCommitMessage =
    "Cannot commit connector settings transaction";

// The current settings, shared and immutable; callers that change them
// clone first (clone_settings).
std::shared_ptr<const Settings> snapshot_settings(const Store& store);

// The transactional save: the file must hold exactly `expected` (or, with
// none, must not exist: the first creation at start), the settings must
// pass validate_settings, and their encoding must read back as exactly
// these settings (else kSettingsEncodeMessage); then they are written to
// "settings.<16 hex>.tmp" beside the file, flushed and moved over it. Gives
// the bytes written. The caller holds the store lock for the whole call.
// Synchronous file work: run it on the blocking pool (commit_locked), or
// at start-up before the server runs.
Result<std::string> commit_settings(const std::filesystem::path& settings_path,
                                    const std::string* expected, const Settings& settings);

// commit_settings with the locked state's bytes, on the store's blocking
// pool; the caller keeps the lock across the wait. On success the state
// takes the new settings and bytes, on failure nothing changes. A job that
// does not end normally gives kSettingsCommitMessage.
Task<Result<void>> commit_locked(Store::Locked& locked, Settings settings);

// Whether settings.json still holds exactly the locked state's file_bytes;
// the file is read on the store's blocking pool. An unreadable file counts
// as changed.
Task<bool> settings_file_unchanged(Store::Locked& locked);

// Which saved credential a change works on.
struct CredentialTarget {
  enum class Kind : std::uint8_t { provider, account };
  Kind kind = Kind::account;
  HostedProvider provider = HostedProvider::nvidia;

  static CredentialTarget of(HostedProvider p) { return {Kind::provider, p}; }
  static CredentialTarget account() { return {Kind::account, HostedProvider::nvidia}; }
};

inline constexpr std::string_view kCredentialWriteFailedMessage = "OS credential write failed";
inline constexpr std::string_view kOldCredentialWarning =
    "New credential saved; old owned credential could not be removed from the OS vault";
inline constexpr std::string_view kOldCredentialCleanupFailedMessage =
    "Old credential cleanup failed";
inline constexpr std::string_view kAccountChangedWhileDisconnectingMessage =
    "A different account credential was saved while disconnecting; it was not removed";
inline constexpr std::string_view kSettingsChangedBeforeRemovalMessage =
    "Settings changed outside this process; restart before removing credentials";
inline constexpr std::string_view kCredentialRemovalFailedMessage =
    "OS credential removal failed; reference retained for retry";

// Saves a provider key or the account credential: a new vault entry, then
// the settings (with a new hosted selection when given; the account also
// records the consent revision), then the replaced entry is deleted after
// the lock is released. Gives an optional warning. Once the new entry is
// written, its deletion after a failed commit, or the replaced entry's
// after a successful one, runs whatever becomes of the caller.
Task<Result<std::optional<std::string>>> save_credential(Store& store, VaultAccess vault,
                                                         CredentialTarget target,
                                                         SecretString secret,
                                                         std::optional<Selection> selection);
// save_credential for the account, after the credential's form check.
Task<Result<std::optional<std::string>>> save_account_credential(
    Store& store, VaultAccess vault, SecretString secret, std::optional<Selection> selection);
// save_credential for a hosted provider's key, after the key's form check
// (kProviderKeyFormMessage), without a selection.
Task<Result<std::optional<std::string>>> save_provider_credential(Store& store, VaultAccess vault,
                                                                  HostedProvider provider,
                                                                  SecretString key);
// Removes a saved credential: the vault entry first (under the store lock),
// the reference only once the entry is gone. With an expected entry id, the
// saved binding must still be that one.
Task<Result<void>> remove_credential(Store& store, VaultAccess vault, CredentialTarget target,
                                     std::optional<std::string> expected_entry);

std::optional<Binding> clone_optional_binding(const std::optional<Binding>& b);

}  // namespace vlq
