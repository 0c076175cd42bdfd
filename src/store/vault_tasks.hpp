#pragma once
// How asynchronous code reaches the OS vault: every vault operation blocks
// (it may wait at the coordination lock without a time limit), so it runs
// as a job on the blocking pool while the awaiting coroutine yields its
// worker thread. A started job always runs to its end (and releases the
// coordination lock) even when its caller has gone; its result is then
// discarded.
//
// How each task meets a cancellation of the awaiting coroutine:
//   - the reads (resolve_credential, vault_exists_task) stop waiting;
//   - vault_create_task and vault_delete_task, the vault work of a change,
//     wait for the job to end, so that the caller always learns whether the
//     vault changed (and can take a new entry out again); they start only
//     when awaited, so an already-cancelled caller changes nothing;
//   - the clean-up after a change has committed or failed to commit
//     (start_vault_cleanup, delete_replaced_credential, UncommittedEntry)
//     starts when the function is called, before anything is awaited, so no
//     cancellation can keep it from running; the caller may stop waiting.
//
// A job that did not end normally (it threw, or the pool shut down before it
// ran) is an error like any other: the tasks take the message it gives from
// their caller, who words it for its own operation; resolve_credential words
// it itself.

#include "base/result.hpp"
#include "base/secret_string.hpp"
#include "records/binding.hpp"
#include "runtime/task.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vlq {

class SharedVaultReads;
class VaultBackend;

// What a vault job needs: the backend and the pool it runs on, and where
// reads are shared when they are (see shared_vault_reads.hpp; without it
// every read is a job of its own). All must outlive every job started with
// them (they live as long as the process).
struct VaultAccess {
  VaultBackend* vault;
  BlockingPool* pool;
  const SharedVaultReads* shared_reads = nullptr;
};

inline constexpr std::string_view kCredentialMissingMessage =
    "OS credential is missing; no credential fallback";
inline constexpr std::string_view kCredentialResolutionFailedMessage =
    "OS credential resolution failed";

// The blocking read of a credential's secret: the one copy the vault read
// produced, moved out of its record. The lock is released before it returns.
Result<SecretString> load_vault_secret(VaultBackend& vault, const Binding& binding);

// The secret of a saved credential, or a message. Shared with callers that
// want the same credential at the same time when the access says so.
Task<Result<SecretString>> resolve_credential(VaultAccess access, Binding binding);

Task<Result<bool>> vault_exists_task(VaultAccess access, Binding binding,
                                     std::string_view job_failed);
// The secret is wiped when the job ends.
Task<Result<void>> vault_create_task(VaultAccess access, Binding binding, SecretString secret,
                                     std::string_view job_failed);
Task<Result<void>> vault_delete_task(VaultAccess access, Binding binding,
                                     std::string_view job_failed);

// Clean-up: deletes an entry that no committed settings refer to. The
// deletion starts when this is called; the task gives its outcome.
Task<Result<void>> start_vault_cleanup(VaultAccess access, Binding binding,
                                       std::string_view job_failed);

// Clean-up: deletes the entry that a committed change has just replaced,
// starting when this is called. The change stands whatever happens here: a
// refusal of the vault is only the warning `warning` (a success), a job
// that did not end normally is the error `job_failed`; nothing (no warning)
// when the entry is gone.
Task<Result<std::optional<std::string>>> delete_replaced_credential(VaultAccess access,
                                                                    Binding binding,
                                                                    std::string_view warning,
                                                                    std::string_view job_failed);

// A vault entry written for a change that has not committed yet. Unless the
// change commits (committed()), the entry is taken out again: by take_out(),
// or at the latest when the guard is released, on every path out of the
// caller (an error, an exception, a cancelled coroutine), whatever the
// deletion's outcome. A deletion that has started runs to its end.
class UncommittedEntry {
 public:
  UncommittedEntry(VaultAccess access, Binding binding);
  ~UncommittedEntry();
  UncommittedEntry(const UncommittedEntry&) = delete;
  UncommittedEntry& operator=(const UncommittedEntry&) = delete;

  // The change refers to the entry now: it stays.
  void committed() noexcept { pending_ = false; }
  // Starts the deletion and waits for its end, even when the caller is
  // cancelled meanwhile (the caller's next wait then throws).
  Task<void> take_out();

 private:
  VaultAccess access_;
  Binding binding_;
  bool pending_ = true;
};

}  // namespace vlq
