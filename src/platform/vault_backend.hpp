#pragma once
// VaultBackend: the operating system's credential vault reduced to what the
// credential store needs, reading, writing and deleting the payload of one
// entry. Everything above it (names, payload form, limits, the coordination
// lock, the checks on what is read back) is the credential store's, and the
// same on every platform.
//
// A backend reports exactly three outcomes: done, "no such entry" (read and
// remove only) and failure. "No such entry" means that the vault holds
// nothing under the name; an entry it holds but cannot give or delete (in a
// locked keyring, say) is a failure, and a write fails rather than add a
// second entry beside it. The system's own error is never passed on. A
// backend does not serialise its callers: the credential store calls it only
// while holding the per-user coordination lock, so calls never overlap, but a
// backend must still tolerate being called from any thread.
//
// The program's one backend comes from make_os_vault_backend(); tests give
// the credential store an in-memory fake instead. Nothing in the program
// chooses between backends at run time.

#include "base/constants.hpp"
#include "base/secret_string.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vlq {

// How the vault addresses one entry: its id, and its target name (the id, a
// full stop and VAULT_SERVICE_ID), which is the label the user sees.
struct VaultEntryName {
  std::string entry_id;
  std::string target_name;
};

enum class VaultStatus : std::uint8_t { ok, not_found, failed };

struct VaultRead {
  VaultStatus status = VaultStatus::failed;
  SecretString payload;  // the stored bytes when status is ok, else empty
};

class VaultBackend {
 public:
  virtual ~VaultBackend() = default;

  // The payload stored under the name. The backend wipes and frees every
  // copy of its own before it returns.
  virtual VaultRead read(const VaultEntryName& name) = 0;
  // Creates the entry, or replaces the payload of an existing one of that
  // name; ok or failed. The payload is only borrowed for the call.
  virtual VaultStatus write(const VaultEntryName& name, std::string_view payload) = 0;
  // Deletes the entry: ok, not_found when none existed, or failed.
  virtual VaultStatus remove(const VaultEntryName& name) = 0;
};

// The platform's vault: on Linux the freedesktop Secret Service through
// libsecret, in the default collection; on Windows generic credentials of
// the Credential Manager, whose 2560-byte blob limit the backend itself
// enforces (a longer payload fails without a call). Making it does not
// contact the service; an unreachable service shows as failed operations.
std::unique_ptr<VaultBackend> make_os_vault_backend();

}  // namespace vlq
