/*
 * Forgets every connector credential while holding the store lock. It first checks that
 * settings.json still holds the bytes this process last saw. It then deletes each referenced vault
 * entry in forget_list order, removes the settings file on the blocking pool, and writes the
 * confirmation only after the lock is released. Any failure returns at once and leaves the
 * settings file in place.
 */
#include "store/forget.hpp"

#include "runtime/blocking.hpp"
#include "store/vault_tasks.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <system_error>
#include <vector>

namespace vlq {

namespace {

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
  list.push_back(s.local_auth);
  return list;
}

}  // namespace

Task<Result<void>> forget_credentials(Store& store, VaultAccess vault, std::FILE* out) {
  Store::Locked locked = co_await store.lock();
  // Runs before any vault deletion, so references from a file another process has rewritten are
  // never acted on.
  if (!co_await settings_file_unchanged(locked)) co_return Error::of(kForgetChangedMessage);

  for (Binding& binding : forget_list(locked.state().settings)) {
    auto deleted = co_await vault_delete_task(vault, std::move(binding), kForgetTaskFailedMessage);
    // The first failed deletion stops the loop; entries deleted before it stay listed in the kept
    // file.
    if (!deleted) co_return deleted.error();
  }
  auto job = [path = locked.settings_path()] {
    std::error_code ec;
    // remove gives false when the file is already gone, so a missing file counts as a failure
    // here.
    return std::filesystem::remove(path, ec) && !ec;
  };
  auto removed = co_await run_blocking(locked.pool(), std::move(job), JobWait::to_end);
  if (!removed || !*removed) co_return Error::of(kForgetSettingsNotClearedMessage);
  // The lock is released before the confirmation goes to `out`.
  locked.unlock();
  std::fwrite(FORGET_CONFIRMATION.data(), 1, FORGET_CONFIRMATION.size(), out);
  std::fflush(out);
  co_return Result<void>();
}

}  // namespace vlq
