#pragma once
// The forget-credentials flow (--forget-credentials): every vault entry the
// settings refer to, then the settings file.

#include "base/result.hpp"
#include "runtime/task.hpp"
#include "store/settings_store.hpp"

#include <cstdio>
#include <string_view>

namespace vlq {

inline constexpr std::string_view kForgetChangedMessage =
    "Settings changed outside this process; restart before forgetting credentials";
inline constexpr std::string_view kForgetTaskFailedMessage =
    "OS credential cleanup failed; public references retained for recovery";
inline constexpr std::string_view kForgetSettingsNotClearedMessage =
    "Credentials were removed, but public settings could not be cleared";
inline constexpr std::string_view FORGET_CONFIRMATION =
    "Connector-owned provider/account/local credentials removed. Previous client exports must be "
    "replaced after "
    "connecting again.\n";

// Deletes every vault entry the settings refer to, then settings.json, and
// writes the confirmation to `out`. A failure keeps the file, so that the
// remaining references can be retried.
Task<Result<void>> forget_credentials(Store& store, VaultAccess vault, std::FILE* out);

}  // namespace vlq
