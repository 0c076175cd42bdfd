#pragma once
// The start-up steps that claim the data directory and open the settings
// store. run() (app/run.cpp) calls them in its fixed order; each failure is
// one message that ends the process.

#include "base/result.hpp"
#include "base/secret_string.hpp"
#include "runtime/task.hpp"
#include "store/settings_store.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vlq {

class VaultBackend;

inline constexpr std::uint16_t DEFAULT_PORT = 18763;

inline constexpr std::string_view kNoDataDirMessage = "Local user data directory is unavailable";
inline constexpr std::string_view kDataDirNotAbsoluteMessage =
    "Connector data directory must be absolute";
inline constexpr std::string_view kCannotCreateDataDirMessage =
    "Cannot create connector data directory";
inline constexpr std::string_view kCannotOpenInstanceLockMessage =
    "Cannot open connector instance lock";
inline constexpr std::string_view kDataDirInUseMessage =
    "This connector data directory is already in use; keep one process running";
inline constexpr std::string_view kCannotReadSettingsMessage =
    "Cannot read connector settings; no defaults were substituted";
inline constexpr std::string_view kInvalidSettingsMessage =
    "Connector settings are invalid; no defaults were substituted";
inline constexpr std::string_view kPortDiffersMessage =
    "Saved client exports use a different port; keep that port or use a separate data directory";
inline constexpr std::string_view kPortMustBePositiveMessage = "Connector port must be positive";

// The default data directory: the user data base (LOCALAPPDATA, else the
// XDG data directory) followed by "Velquist/Connector".
Result<std::filesystem::path> default_data_dir();

// Claims the data directory (created when missing) with its instance lock,
// then loads and validates settings.json, or creates the first settings
// with a new local client credential (vault work in place, rolled back when
// the first commit fails). Synchronous: it runs before the server does. The
// store runs its later file work on `pool`.
Result<std::unique_ptr<Store>> open_store(const std::filesystem::path& data_dir,
                                          std::optional<std::uint16_t> port, VaultBackend& vault,
                                          const boost::asio::any_io_executor& executor,
                                          BlockingPool& pool);

// The local client secret, read from the vault while the store lock is held.
Task<Result<SecretString>> resolve_local_client_secret(Store& store, VaultAccess vault);

}  // namespace vlq
