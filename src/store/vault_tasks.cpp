#include "store/vault_tasks.hpp"

#include "runtime/blocking.hpp"
#include "store/credential_store.hpp"

#include <type_traits>

namespace vlq {

Result<SecretString> load_vault_secret(VaultBackend& vault, const Binding& binding) {
  auto entry = open_vault_entry(vault, binding);
  if (!entry) return entry.error();
  auto lock = lock_vault_management();
  if (!lock) return lock.error();
  auto record = read_vault_record(*entry, binding, *lock);
  lock->release();
  if (!record) return record.error();
  if (!record->has_value()) return Error{std::string(kCredentialMissingMessage), 0};
  return std::move((*record)->secret);
}

namespace {

// The job's own result; a job that did not end normally gives `job_failed`.
template <class Job>
Task<std::invoke_result_t<Job&>> run_vault_job(BlockingPool& pool, Job job,
                                               std::string_view job_failed) {
  auto result = co_await run_blocking(pool, std::move(job));
  if (!result) co_return Error{std::string(job_failed), 0};
  co_return std::move(*result);
}

}  // namespace

// Each job is a named local before it is awaited: GCC 12 mishandles
// lambdas built as temporaries inside a co_await expression.

Task<Result<SecretString>> resolve_credential(VaultAccess access, Binding binding) {
  auto job = [vault = access.vault, binding = std::move(binding)] {
    return load_vault_secret(*vault, binding);
  };
  co_return co_await run_vault_job(*access.pool, std::move(job),
                                   kCredentialResolutionFailedMessage);
}

Task<Result<bool>> vault_exists_task(VaultAccess access, Binding binding,
                                     std::string_view job_failed) {
  auto job = [vault = access.vault, binding = std::move(binding)] {
    return vault_credential_exists(*vault, binding);
  };
  co_return co_await run_vault_job(*access.pool, std::move(job), job_failed);
}

Task<Result<void>> vault_create_task(VaultAccess access, Binding binding, SecretString secret,
                                     std::string_view job_failed) {
  auto job = [vault = access.vault, binding = std::move(binding), secret = std::move(secret)] {
    return create_vault_credential(*vault, binding, secret);
  };
  co_return co_await run_vault_job(*access.pool, std::move(job), job_failed);
}

Task<Result<void>> vault_delete_task(VaultAccess access, Binding binding,
                                     std::string_view job_failed) {
  auto job = [vault = access.vault, binding = std::move(binding)] {
    return delete_vault_credential(*vault, binding);
  };
  co_return co_await run_vault_job(*access.pool, std::move(job), job_failed);
}

Task<Result<std::optional<std::string>>> delete_replaced_credential(VaultAccess access,
                                                                    Binding binding,
                                                                    std::string_view warning,
                                                                    std::string_view job_failed) {
  auto job = [vault = access.vault, binding = std::move(binding)] {
    return delete_vault_credential(*vault, binding);
  };
  auto result = co_await run_blocking(*access.pool, std::move(job));
  if (!result) co_return Error{std::string(job_failed), 0};
  if (!*result) co_return std::optional<std::string>(std::string(warning));
  co_return std::optional<std::string>();
}

}  // namespace vlq
