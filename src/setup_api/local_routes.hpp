#pragma once
// The setup API's routes for the local road:
//
//   POST /api/local         save_local_config (apply_local_config)
//   POST /api/local/remove  remove_local_config
//   POST /api/local/export  export_local_client_config
//
// Each answers one complete response; failures are Errors with status 400
// rendered as {"error": message}. Only the export's answer carries a secret
// (the local client secret, inside the exported file). Handlers run on the
// connection's executor; vault work runs on the blocking pool.

#include "base/result.hpp"
#include "base/secret_string.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "records/credential_form.hpp"
#include "records/json_value.hpp"
#include "records/setup_bodies.hpp"
#include "store/vault_tasks.hpp"

#include <cstdint>
#include <string_view>

namespace vlq {

class Store;

inline constexpr std::string_view kSelectLocalEndpointMessage =
    "Select a local model endpoint configuration";
inline constexpr std::string_view kLocalKeyWriteFailedMessage =
    "OS local runtime credential write failed";
inline constexpr std::string_view kLocalOldKeyWarning =
    "Local runtime saved; an old credential could not be removed from the OS vault";
inline constexpr std::string_view kLocalOldKeyCleanupFailedMessage =
    "Old local runtime credential cleanup failed";
inline constexpr std::string_view kLocalRemovedCleanupFailedMessage =
    "Local runtime was removed, but OS credential cleanup failed";
inline constexpr std::string_view kNoLocalSelectionExportMessage =
    "Save a loopback model endpoint before exporting its client settings";

http::Awaitable<http::Response> save_local_config(Store& store, VaultAccess vault,
                                                  http::Request& request);
// The checks, the vault work and the settings transaction of a local save;
// gives the LocalSaveReply object.
http::Awaitable<Result<JsonValue>> apply_local_config(Store& store, VaultAccess vault,
                                                      Result<LocalConfig> body);
http::Awaitable<http::Response> remove_local_config(Store& store, VaultAccess vault);
// The file for the saved local selection, pointing the client at the local
// gateway on `port` with the local client secret.
http::Awaitable<http::Response> export_local_client_config(const Store& store, std::uint16_t port,
                                                           const SecretString& local_client_secret);

}  // namespace vlq
