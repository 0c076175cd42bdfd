#pragma once
// The credential store: every secret the connector owns is one entry of the
// OS vault and is kept nowhere else; the settings hold only the public
// Binding that names the entry.
//
// An entry is named by its Binding's entry id; its payload is the compact
// JSON Record {version 1, the Binding, the secret}, at most VAULT_BLOB_LIMIT
// bytes. An entry is written once, by create_vault_credential, and never
// changed: a new secret always gets a new entry id (new_credential_binding).
// Reading back is strict: a payload counts only when it is a valid Record of
// version 1 for exactly the Binding asked for, holding a secret that passes
// check_credential_value; anything else is an error, never "absent".
//
// Errors: every failure is one fixed message (Error::status 0), to be passed
// on unchanged; the system's own errors are not reported. Nothing retries and
// nothing rolls back: undoing a write after a failed settings commit is the
// caller's business.
//
// Threads: every operation is synchronous and blocks its thread, possibly
// without a time limit while another operation holds the per-user
// coordination lock (management.lock, see lock_vault_management). Each
// operation checks its inputs without the lock, then holds the lock across
// its vault calls, so no two operations overlap, in this process or in any
// other connector process of the user. Callers may hold the settings store's
// lock around them, never the other way round; the operations take no other
// lock. Asynchronous code runs them on the blocking pool.
//
// Secrets: the secret arguments are only borrowed; every buffer here that
// holds a secret or a payload (including the backend's own copies) is wiped
// before it is released. A Record returned to the caller wipes its secret
// when released.
//
// The vault is injected: the program passes the backend from
// make_os_vault_backend(), tests an in-memory fake. The reference must
// outlive the call (and a VaultEntry made from it).

#include "base/result.hpp"
#include "platform/file_lock.hpp"
#include "platform/vault_backend.hpp"
#include "records/binding.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vlq {

// The largest payload the vault layer writes; a longer one is refused
// before the backend is called.
inline constexpr std::size_t VAULT_BLOB_LIMIT = 2560;

// A new Binding whose entry is "tvcred_" followed by 32 lower-case hex digits
// from the OS random source, with copies of the two texts. Nothing is
// checked (the binding is checked when used). Fails only when the random
// source does.
Result<Binding> new_credential_binding(std::string_view provider_id,
                                       std::string_view provider_origin);

// The rule for every secret stored or read back: 1 to 4096 bytes, none of
// them ASCII whitespace, a control byte (below 0x20) or DEL; bytes 0x80 to
// 0xFF pass. Such a value is also a valid HTTP header value.
Result<void> check_credential_value(std::string_view value);

// An open reference to one vault entry, for one operation.
class VaultEntry {
 public:
  // The entry id, and the target name: the entry id, "." and VAULT_SERVICE_ID.
  const std::string& user_name() const noexcept { return name_.entry_id; }
  const std::string& target_name() const noexcept { return name_.target_name; }

  // One backend call each. write_blob refuses a blob longer than
  // VAULT_BLOB_LIMIT with VaultStatus::failed without calling the backend.
  VaultRead read_blob();
  VaultStatus write_blob(std::string_view blob);
  VaultStatus delete_entry();

 private:
  friend Result<VaultEntry> open_vault_entry(VaultBackend& vault, const Binding& binding);
  VaultEntry(VaultBackend& vault, VaultEntryName name) : vault_(&vault), name_(std::move(name)) {}

  VaultBackend* vault_;
  VaultEntryName name_;
};

// Checks the binding with validate_binding (its message on failure), then
// names the entry. Touches neither the vault nor the lock.
Result<VaultEntry> open_vault_entry(VaultBackend& vault, const Binding& binding);

// Opens and locks the per-user coordination lock, waiting as long as another
// holder keeps it: <base>/example.velquist.connector/management.lock, where
// <base> is user_data_base() (platform/data_dirs.hpp), read anew each time.
// The directory is created when missing. Releasing the FileLock releases
// the lock.
Result<FileLock> lock_vault_management();

// Reads the entry's payload and checks it against `binding`: none when the
// entry does not exist, else the checked Record. `management_lock` is the
// caller's proof that it holds the coordination lock; passing one that is
// not held is a programming error and throws std::logic_error.
Result<std::optional<Record>> read_vault_record(VaultEntry& entry, const Binding& binding,
                                                const FileLock& management_lock);

// Creates the entry for `binding` holding `secret`, in this order: the value
// check, the binding check, the lock; then an entry that already holds an
// acceptable payload is refused (and kept), an entry whose payload fails the
// read-back checks is reported with that check's message (and kept), and
// only an absent entry is written.
Result<void> create_vault_credential(VaultBackend& vault, const Binding& binding,
                                     const SecretString& secret);

// Deletes the entry for `binding`. Succeeds when no entry exists. An entry
// whose payload fails the read-back checks is kept and the check's message
// returned, so that nothing is deleted that this binding does not own.
Result<void> delete_vault_credential(VaultBackend& vault, const Binding& binding);

// True when an acceptable payload for exactly `binding` exists, false when
// the entry is absent; an entry that fails the read-back checks is an error.
Result<bool> vault_credential_exists(VaultBackend& vault, const Binding& binding);

}  // namespace vlq
