/*
 * Runs each vault operation as a job on the blocking pool and awaits it with a JobWait mode:
 * cancellable waits let a cancelled caller stop waiting, while to_end waits hold the caller until
 * the job has finished. result_of turns a job that did not end normally into the caller's message
 * and otherwise passes the job's own Result through, errors included. Reads go through the shared
 * read object when the access has one. Deletions are started by start_delete, so the non-coroutine
 * clean-up functions and UncommittedEntry's destructor start them at the call, and the coroutine
 * tasks start them when their body runs.
 */
#include "store/vault_tasks.hpp"

#include "runtime/blocking.hpp"
#include "store/credential_store.hpp"
#include "store/shared_vault_reads.hpp"

#include <type_traits>

namespace vlq {

// Opens the entry, takes the management lock, then reads the record; an open or lock failure
// returns before any record is read.
Result<SecretString> load_vault_secret(VaultBackend& vault, const Binding& binding) {
  auto entry = open_vault_entry(vault, binding);
  if (!entry) return entry.error();
  auto lock = lock_vault_management();
  if (!lock) return lock.error();
  auto record = read_vault_record(*entry, binding, *lock);
  // Released before the record is examined, so the read-error path and the missing-record path
  // both leave the lock released.
  lock->release();
  if (!record) return record.error();
  // A read that succeeded but found no record becomes the missing-credential message, not a
  // resolution failure.
  if (!record->has_value()) return Error::of(kCredentialMissingMessage);
  return std::move((*record)->secret);
}

namespace {

// The job's own result; a job that did not end normally gives `job_failed`.
template <class R>
Task<R> result_of(BlockingJob<R> job, JobWait how, std::string_view job_failed) {
  // An empty wait result means the job threw or never ran; any other result, success or error, is
  // the job's own.
  auto result = co_await wait_for(std::move(job), how);
  if (!result) co_return Error::of(job_failed);
  co_return std::move(*result);
}

// The return type is whatever the job returns when called, e.g. Result<bool> for the existence
// check; being a coroutine, it starts the job only once the task runs.
template <class Job>
Task<std::invoke_result_t<Job&>> run_vault_job(BlockingPool& pool, Job job, JobWait how,
                                               std::string_view job_failed) {
  auto started = start_blocking(pool, std::move(job));
  co_return co_await result_of(std::move(started), how, job_failed);
}

// A plain function: the job is started here, with the vault pointer copied and the binding moved
// into it; callers await the returned job or drop it.
BlockingJob<Result<void>> start_delete(VaultAccess access, Binding binding) {
  auto job = [vault = access.vault, binding = std::move(binding)] {
    return delete_vault_credential(*vault, binding);
  };
  return start_blocking(*access.pool, std::move(job));
}

// Three outcomes: a failed job is the error job_failed, a refused deletion is a success carrying
// the warning text, and a completed deletion is an empty optional.
Task<Result<std::optional<std::string>>> replaced_outcome(BlockingJob<Result<void>> deletion,
                                                          std::string_view warning,
                                                          std::string_view job_failed) {
  auto result = co_await wait_for(std::move(deletion), JobWait::cancellable);
  if (!result) co_return Error::of(job_failed);
  if (!*result) co_return std::optional<std::string>(std::string(warning));
  co_return std::optional<std::string>();
}

}  // namespace

// Each job is a named local before it is awaited: GCC 12 mishandles
// lambdas built as temporaries inside a co_await expression.

Task<Result<SecretString>> resolve_credential(VaultAccess access, Binding binding) {
  // With shared reads, concurrent callers for one binding may be served by one read; otherwise
  // every call runs its own job.
  if (access.shared_reads != nullptr) {
    co_return co_await access.shared_reads->read(*access.vault, *access.pool, std::move(binding));
  }
  auto job = [vault = access.vault, binding = std::move(binding)] {
    return load_vault_secret(*vault, binding);
  };
  // Cancellable: a cancelled caller stops waiting while the job still runs to its end.
  co_return co_await run_vault_job(*access.pool, std::move(job), JobWait::cancellable,
                                   kCredentialResolutionFailedMessage);
}

Task<Result<bool>> vault_exists_task(VaultAccess access, Binding binding,
                                     std::string_view job_failed) {
  auto job = [vault = access.vault, binding = std::move(binding)] {
    return vault_credential_exists(*vault, binding);
  };
  co_return co_await run_vault_job(*access.pool, std::move(job), JobWait::cancellable, job_failed);
}

Task<Result<void>> vault_create_task(VaultAccess access, Binding binding, SecretString secret,
                                     std::string_view job_failed) {
  auto job = [vault = access.vault, binding = std::move(binding), secret = std::move(secret)] {
    return create_vault_credential(*vault, binding, secret);
  };
  // to_end keeps the caller until the job finishes, so it learns whether the entry was written.
  co_return co_await run_vault_job(*access.pool, std::move(job), JobWait::to_end, job_failed);
}

Task<Result<void>> vault_delete_task(VaultAccess access, Binding binding,
                                     std::string_view job_failed) {
  // The deletion starts only when this coroutine's body runs, then the caller waits for it to end.
  auto started = start_delete(access, std::move(binding));
  co_return co_await result_of(std::move(started), JobWait::to_end, job_failed);
}

// The clean-up functions are not coroutines: their bodies run, and start
// the deletion, at the call, before the caller's co_await can throw.

Task<Result<void>> start_vault_cleanup(VaultAccess access, Binding binding,
                                       std::string_view job_failed) {
  // Not a coroutine, so start_delete runs here before the returned task is awaited.
  return result_of(start_delete(access, std::move(binding)), JobWait::cancellable, job_failed);
}

Task<Result<std::optional<std::string>>> delete_replaced_credential(VaultAccess access,
                                                                    Binding binding,
                                                                    std::string_view warning,
                                                                    std::string_view job_failed) {
  return replaced_outcome(start_delete(access, std::move(binding)), warning, job_failed);
}

UncommittedEntry::UncommittedEntry(VaultAccess access, Binding binding)
    : access_(access), binding_(std::move(binding)) {}

// Fire and forget: the started job is discarded, and it still runs to its end.
UncommittedEntry::~UncommittedEntry() {
  // Nobody waits for this one: the caller is on its way out.
  if (pending_) (void)start_delete(access_, std::move(binding_));
}

// pending_ is cleared first so the destructor does not start a second deletion of the moved-out
// binding.
Task<void> UncommittedEntry::take_out() {
  // A caller cancelled before this body runs leaves the deletion to the
  // destructor.
  pending_ = false;
  // The outcome is ignored: the entry is taken out on a best-effort basis.
  auto started = start_delete(access_, std::move(binding_));
  (void)co_await wait_for(std::move(started), JobWait::to_end);
}

}  // namespace vlq
