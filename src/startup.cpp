/*
 * Prepares the connector's data directory at start-up and implements the forget command.
 * open_store checks and creates the directory and takes a non-blocking instance lock on it. It
 * then loads the settings file, or on first start creates a local client credential in the vault
 * and commits a first settings file, and hands the lock and the loaded state to a Store.
 * resolve_local_client_secret and forget_credentials later work under that Store's lock.
 * Forgetting deletes every vault entry the settings name before it removes the settings file.
 */
#include "startup.hpp"

#include "base/crypto.hpp"
#include "base/url.hpp"
#include "credential_store.hpp"
#include "platform/data_dirs.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "settings_validation.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <system_error>
#include <vector>

namespace vlq {

namespace {

// Every start-up failure is one fixed message with status 0.
Error failure(std::string_view message) { return Error{std::string(message), 0}; }

constexpr std::string_view kLockFile = "connector.lock";
constexpr std::string_view kSettingsFile = "settings.json";

// First start: a new local client credential in the vault, then the first
// settings file; the entry is taken out again when the commit fails.
Result<StoreState> create_first_settings(const std::filesystem::path& settings_path,
                                         std::optional<std::uint16_t> port, VaultBackend& vault) {
  const std::uint16_t chosen = port.value_or(DEFAULT_PORT);
  if (chosen == 0) return failure(kPortMustBePositiveMessage);
  auto binding = new_credential_binding("compatible", "http://127.0.0.1:" + std::to_string(chosen));
  if (!binding) return binding.error();
  {
    // 32 random bytes give a 64-digit hex secret. The secret exists only inside this block, so its
    // buffer is released right after the vault write.
    auto secret = random_hex(32);
    if (!secret) return secret.error();
    if (auto created = create_vault_credential(vault, *binding, *secret); !created) return created.error();
  }
  Settings settings;
  settings.version = 1;
  settings.port = chosen;
  settings.local_auth = *binding;
  auto bytes = commit_settings(settings_path, nullptr, settings);
  // When the commit fails, the entry just created is deleted so that no vault entry is left
  // without a settings file naming it. The deletion's own result is ignored and the commit error
  // is returned.
  if (!bytes) {
    (void)delete_vault_credential(vault, *binding);
    return bytes.error();
  }
  return StoreState{std::move(settings), std::move(*bytes)};
}

Result<StoreState> load_settings(const std::filesystem::path& settings_path, std::optional<std::uint16_t> port,
                                 VaultBackend& vault) {
  auto bytes = read_file(settings_path);
  if (!bytes) {
    // Only a missing file means first start. Any other read failure is refused, so an unreadable
    // settings file is never overwritten with new settings.
    if (bytes.error() == ReadFileError::not_found) return create_first_settings(settings_path, port, vault);
    return failure(kCannotReadSettingsMessage);
  }
  auto settings = deserialize_settings(*bytes);
  if (!settings) return failure(kInvalidSettingsMessage);
  if (auto valid = validate_settings(*settings); !valid) return valid.error();
  // An explicit port must match the saved one. For example, saved 8080 and given 9090 fails
  // instead of rewriting the settings.
  if (port && *port != settings->port) return failure(kPortDiffersMessage);
  // The raw bytes are kept beside the parsed settings so that forget_credentials can tell whether
  // the file on disk has changed since.
  return StoreState{std::move(*settings), std::move(*bytes)};
}

// The references in the order they are forgotten; the local client
// credential last.
std::vector<Binding> forget_list(const Settings& s) {
  std::vector<Binding> list;
  for (const auto& [provider, binding] : s.provider_keys) list.push_back(binding);
  if (s.account) list.push_back(*s.account);
  if (s.local_api_key) list.push_back(*s.local_api_key);
  for (const auto& [offering, saved] : s.community) {
    list.push_back(saved.account);
    if (saved.provider_key) list.push_back(*saved.provider_key);
  }
  // The local client credential comes last, so if a deletion fails partway the connector's own
  // credential is still in place.
  list.push_back(s.local_auth);
  return list;
}

}  // namespace

Result<std::string> check_test_gateway(std::string_view value, bool data_dir_given) {
  if (!data_dir_given) return failure(kTestGatewayNeedsDataDirMessage);
  auto url = parse_url(value);
  if (!url) return failure(kTestGatewayInvalidMessage);
  const auto host = url->host();
  if (url->scheme() != "http" || !host || *host != "127.0.0.1" || !url->port() || url->path() != "/" ||
      !url->username().empty() || !url->password().empty() || url->query() || url->fragment()) {
    return failure(kTestGatewayOnlyLoopbackMessage);
  }
  return "http://127.0.0.1:" + std::to_string(*url->port());
}

Result<std::filesystem::path> default_data_dir() {
  auto base = user_data_base();
  if (!base) return failure(kNoDataDirMessage);
  return *base / "Velquist" / "Connector";
}

Result<std::unique_ptr<Store>> open_store(const std::filesystem::path& data_dir, std::optional<std::uint16_t> port,
                                          VaultBackend& vault, const boost::asio::any_io_executor& executor) {
  if (!data_dir.string().starts_with('/')) return failure(kDataDirNotAbsoluteMessage);
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  // The is_directory test also refuses a path that exists but is not a directory.
  if (ec || !std::filesystem::is_directory(data_dir, ec)) return failure(kCannotCreateDataDirMessage);

  // fail_immediately makes a second connector on the same data directory fail at once with
  // kDataDirInUseMessage instead of waiting.
  auto lock = lock_file(data_dir / kLockFile, LockWait::fail_immediately);
  if (!lock) {
    return failure(lock.error() == FileLockError::cannot_open ? kCannotOpenInstanceLockMessage
                                                              : kDataDirInUseMessage);
  }
  const std::filesystem::path settings_path = data_dir / kSettingsFile;
  auto state = load_settings(settings_path, port, vault);
  if (!state) return state.error();
  // Ownership of the instance lock passes to the Store together with the loaded state.
  return std::make_unique<Store>(settings_path, std::move(*lock), std::move(*state), executor);
}

Task<Result<SecretString>> resolve_local_client_secret(Store& store, VaultAccess vault) {
  // The binding is read under the store lock, so it matches the settings current at that moment.
  Store::Locked locked = co_await store.lock();
  Binding binding = clone_binding(locked.state().settings.local_auth);
  auto secret = co_await resolve_credential(vault, std::move(binding));
  co_return secret;
}

Task<Result<void>> forget_credentials(Store& store, VaultAccess vault, std::FILE* out) {
  Store::Locked locked = co_await store.lock();
  // The file on disk must still equal the bytes held in the store's state. An outside edit, or a
  // failed read, stops the forget before any entry is deleted.
  auto on_disk = read_file(locked.settings_path());
  if (!on_disk || *on_disk != locked.state().file_bytes) co_return failure(kForgetChangedMessage);

  for (Binding& binding : forget_list(locked.state().settings)) {
    auto deleted = co_await vault_delete_task(vault, std::move(binding));
    // The outer failure means the blocking job itself did not complete; the inner one is the
    // deletion's own error, returned unchanged.
    if (!deleted) co_return failure(kForgetTaskFailedMessage);
    if (!*deleted) co_return deleted->error();
  }
  std::error_code ec;
  // remove returns false when the file is already gone, and that counts as a failure here too.
  if (!std::filesystem::remove(locked.settings_path(), ec) || ec) co_return failure(kForgetSettingsNotClearedMessage);
  // The store lock is released before the confirmation is written to `out`.
  locked.unlock();
  std::fwrite(FORGET_CONFIRMATION.data(), 1, FORGET_CONFIRMATION.size(), out);
  std::fflush(out);
  co_return Result<void>();
}

}  // namespace vlq
