#pragma once
// Reads of one credential's secret that callers want at the same time share
// one vault read. A caller is only ever served by a read that started after
// it asked: with no read of its binding running, it starts one; with one
// running, it joins the next, which starts the moment the running one ends
// and serves everyone who joined meanwhile. So a secret changed or removed
// in the vault is seen exactly as by a read of one's own, while a burst of
// requests for one credential costs one vault read at a time instead of
// queueing one read per request at the coordination lock.
//
// The outcome (the secret or the message) reaches every caller of the read
// as its own copy; a caller that stops waiting leaves the read to the
// others. A read that did not end normally gives each of its callers the
// resolution failure, as resolve_credential's own job would.

#include "base/result.hpp"
#include "base/secret_string.hpp"
#include "records/binding.hpp"
#include "runtime/task.hpp"

#include <memory>

namespace vlq {

class VaultBackend;

class SharedVaultReads {
 public:
  SharedVaultReads();
  ~SharedVaultReads();
  SharedVaultReads(const SharedVaultReads&) = delete;
  SharedVaultReads& operator=(const SharedVaultReads&) = delete;

  // The vault and the pool must outlive every read started with them.
  Task<Result<SecretString>> read(VaultBackend& vault, BlockingPool& pool, Binding binding) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vlq
