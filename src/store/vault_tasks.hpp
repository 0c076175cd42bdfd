#pragma once
// How asynchronous code reaches the OS vault: every vault operation blocks
// (it may wait at the coordination lock without a time limit), so it runs
// as a job on the blocking pool while the awaiting coroutine yields its
// worker thread. A started job always runs to its end (and releases the
// coordination lock) even when its caller has gone; its result is then
// discarded.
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

class VaultBackend;

// What a vault job needs: the backend and the pool it runs on. Both must
// outlive every job started with them (they live as long as the process).
struct VaultAccess {
  VaultBackend* vault;
  BlockingPool* pool;
};

inline constexpr std::string_view kCredentialMissingMessage =
    "OS credential is missing; no credential fallback";
inline constexpr std::string_view kCredentialResolutionFailedMessage =
    "OS credential resolution failed";

// The blocking read of a credential's secret: the one copy the vault read
// produced, moved out of its record. The lock is released before it returns.
Result<SecretString> load_vault_secret(VaultBackend& vault, const Binding& binding);

// The secret of a saved credential, or a message.
Task<Result<SecretString>> resolve_credential(VaultAccess access, Binding binding);

Task<Result<bool>> vault_exists_task(VaultAccess access, Binding binding,
                                     std::string_view job_failed);
// The secret is wiped when the job ends.
Task<Result<void>> vault_create_task(VaultAccess access, Binding binding, SecretString secret,
                                     std::string_view job_failed);
Task<Result<void>> vault_delete_task(VaultAccess access, Binding binding,
                                     std::string_view job_failed);

// Deletes the entry that a committed change has just replaced. The change
// stands whatever happens here: a refusal of the vault is only the warning
// `warning` (a success), a job that did not end normally is the error
// `job_failed`; nothing (no warning) when the entry is gone.
Task<Result<std::optional<std::string>>> delete_replaced_credential(VaultAccess access,
                                                                    Binding binding,
                                                                    std::string_view warning,
                                                                    std::string_view job_failed);

}  // namespace vlq
