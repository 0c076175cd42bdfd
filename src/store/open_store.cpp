/*
 * Opens the store at start-up. It checks or creates the data directory, takes that directory's
 * instance lock without waiting, then loads settings.json. When the file does not exist, it
 * creates the first settings with a new local client credential. The lock and the loaded state
 * then move into a new Store. Every step but the last function is synchronous and reports its
 * failure as one message. resolve_local_client_secret is the one coroutine: it reads the
 * local_auth entry from the vault while holding the store lock.
 */
#include "store/open_store.hpp"

#include "base/crypto.hpp"
#include "platform/data_dirs.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "records/settings_validation.hpp"
#include "store/credential_store.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <system_error>

namespace vlq {

namespace {

constexpr std::string_view kLockFile = "connector.lock";
constexpr std::string_view kSettingsFile = "settings.json";

// First start: a new local client credential in the vault, then the first
// settings file; the entry is taken out again when the commit fails.
Result<StoreState> create_first_settings(const std::filesystem::path& settings_path,
                                         std::optional<std::uint16_t> port, VaultBackend& vault) {
  const std::uint16_t chosen = port.value_or(DEFAULT_PORT);
  // With no port given, the chosen port is DEFAULT_PORT (18763). An explicit 0 is refused here,
  // before any vault work.
  if (chosen == 0) return Error::of(kPortMustBePositiveMessage);
  auto binding = new_credential_binding("compatible", "http://127.0.0.1:" + std::to_string(chosen));
  if (!binding) return binding.error();
  {
    // The secret exists only inside this block, so it goes out of scope once the vault holds it.
    auto secret = random_hex(32);
    if (!secret) return secret.error();
    // The vault entry is written before any settings file exists, so a committed file never names
    // an entry that was not created.
    if (auto created = create_vault_credential(vault, *binding, *secret); !created)
      return created.error();
  }
  Settings settings;
  settings.version = 1;
  settings.port = chosen;
  settings.local_auth = *binding;
  // A null `expected` makes the commit require that the file still not exist; a file created
  // meanwhile makes it fail with kSettingsChangedMessage.
  auto bytes = commit_settings(settings_path, nullptr, settings);
  if (!bytes) {
    (void)delete_vault_credential(vault, *binding);
    return bytes.error();
  }
  return StoreState{std::move(settings), std::move(*bytes)};
}

Result<StoreState> load_settings(const std::filesystem::path& settings_path,
                                 std::optional<std::uint16_t> port, VaultBackend& vault) {
  auto bytes = read_file(settings_path);
  if (!bytes) {
    // Only a missing file leads to first-start creation; any other read error ends start-up
    // without substituting defaults.
    if (bytes.error() == ReadFileError::not_found)
      return create_first_settings(settings_path, port, vault);
    return Error::of(kCannotReadSettingsMessage);
  }
  auto settings = deserialize_settings(*bytes);
  if (!settings) return Error::of(kInvalidSettingsMessage);
  if (auto valid = validate_settings(*settings); !valid) return valid.error();
  // The saved port wins. A requested port must equal it, and no request accepts it.
  if (port && *port != settings->port) return Error::of(kPortDiffersMessage);
  return StoreState{std::move(*settings), std::move(*bytes)};
}

}  // namespace

Result<std::filesystem::path> default_data_dir() {
  auto base = user_data_base();
  if (!base) return Error::of(kNoDataDirMessage);
  return *base / "Velquist" / "Connector";
}

Result<std::unique_ptr<Store>> open_store(const std::filesystem::path& data_dir,
                                          std::optional<std::uint16_t> port, VaultBackend& vault,
                                          const boost::asio::any_io_executor& executor,
                                          BlockingPool& pool) {
  if (!is_absolute_dir(data_dir)) return Error::of(kDataDirNotAbsoluteMessage);
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  // create_directories succeeds on an existing directory. The is_directory check catches a path
  // that exists as something else, such as a file.
  if (ec || !std::filesystem::is_directory(data_dir, ec))
    return Error::of(kCannotCreateDataDirMessage);

  auto lock = lock_file(data_dir / kLockFile, LockWait::fail_immediately);
  if (!lock) {
    // cannot_open means the lock file itself failed; any other lock error is read as another
    // process holding the directory.
    return Error::of(lock.error() == FileLockError::cannot_open ? kCannotOpenInstanceLockMessage
                                                                : kDataDirInUseMessage);
  }
  const std::filesystem::path settings_path = data_dir / kSettingsFile;
  auto state = load_settings(settings_path, port, vault);
  if (!state) return state.error();
  return std::make_unique<Store>(settings_path, std::move(*lock), std::move(*state), executor,
                                 pool);
}

Task<Result<SecretString>> resolve_local_client_secret(Store& store, VaultAccess vault) {
  Store::Locked locked = co_await store.lock();
  // The binding is cloned so the vault call owns its copy. `locked` stays alive until the
  // coroutine returns, so the lock covers the whole read.
  Binding binding = clone_binding(locked.state().settings.local_auth);
  auto secret = co_await resolve_credential(vault, std::move(binding));
  co_return secret;
}

}  // namespace vlq
