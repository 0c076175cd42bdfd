#pragma once
// The settings-store writers of community connections, beside the other
// writers and with their pattern (settings_store.hpp): under the store lock
// a new vault entry is written on the blocking pool, the settings copy is
// committed, and an entry the change no longer refers to is deleted, after
// the lock is released. A new entry whose commit failed is taken out again,
// whatever becomes of the caller. Every failure is one message (status 0)
// for the caller to answer; secrets are taken over and wiped by their last
// holder on every path.

#include "base/result.hpp"
#include "base/secret_string.hpp"
#include "records/binding.hpp"
#include "records/community_selection.hpp"
#include "runtime/task.hpp"
#include "store/vault_tasks.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vlq {

class Store;
class VaultBackend;

inline constexpr std::string_view kCommunityVaultWriteFailedMessage = "OS vault write failed";
inline constexpr std::string_view kBearerCredentialFormMessage =
    "Use a nonempty printable bearer credential";
inline constexpr std::string_view kImportCommunityFirstMessage =
    "Import this community connection first";
inline constexpr std::string_view kNoCredentialRequiredMessage =
    "This endpoint does not require a credential";
inline constexpr std::string_view kCommunityCleanupFailedMessage =
    "Replaced community credential cleanup failed";
inline constexpr std::string_view kCommunityRemovalFailedMessage =
    "OS credential removal failed; references retained for retry";
inline constexpr std::string_view kCommunityReimportedWhileRemovingMessage =
    "A different community connection was saved while removing; it was not removed";

// Saves `offering` under its offering_id with a new vault entry holding the
// private community token. An earlier connection of the same offering is
// replaced; its bearer-key binding is carried over only when provider_id,
// base_url and auth_mode are unchanged. After the commit the earlier token
// entry is deleted, then its key entry unless carried over; a failure there
// is returned although the import stands.
Task<Result<void>> save_community_connection(Store& store, VaultAccess vault,
                                             community::Selection offering, SecretString token);

// Saves the bearer credential of a saved offering whose auth_mode is
// "bearer", bound to the canonical origin of its base_url, replacing (and
// after the commit deleting) an earlier one.
Task<Result<void>> save_community_credential(Store& store, VaultAccess vault,
                                             std::string_view offering_id, SecretString credential);

// The blocking body of a removal: deletes the token entry, then the key
// entry when there is one; stops at the first failure.
Result<void> delete_community_credentials(VaultBackend& vault, const Binding& account,
                                          const std::optional<Binding>& provider_key);

// Forgets the saved connection of `offering_id`: under the store lock, its
// vault entries are deleted and only then the settings committed without
// it. Succeeds without doing anything when the offering is no longer saved.
// With an expected token entry, a connection saved meanwhile under another
// entry is refused and kept.
Task<Result<void>> remove_community_saved(Store& store, VaultAccess vault,
                                          std::string_view offering_id,
                                          std::optional<std::string> expected_account_entry);

}  // namespace vlq
