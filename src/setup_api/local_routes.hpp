#pragma once
// The setup API's routes for the local road and the status report:
//
//   POST /api/local         save_local_config (apply_local_config)
//   POST /api/local/remove  remove_local_config
//   POST /api/local/export  export_local_client_config
//   GET  /api/status        report_connector_status
//
// Each answers one complete response; failures are ApiErrors with status
// 400 rendered as {"error": message}. No answer carries a secret. Handlers
// run on the connection's executor; vault work runs on the blocking pool.

#include "app/app_state.hpp"
#include "base/result.hpp"
#include "export/client_export.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "records/json_value.hpp"
#include "records/setup_bodies.hpp"
#include "server/api_error.hpp"
#include "server/json_body.hpp"

#include <string_view>

namespace vlq {

inline constexpr std::string_view kSelectLocalEndpointMessage = "Select a local model endpoint configuration";
inline constexpr std::string_view kLocalKeyFormMessage =
    "Provider credential must be16\xE2\x80\x93"
    "4096 printable ASCII characters without whitespace";
inline constexpr std::string_view kLocalKeyWriteFailedMessage = "OS local runtime credential write failed";
inline constexpr std::string_view kLocalOldKeyWarning =
    "Local runtime saved; an old credential could not be removed from the OS vault";
inline constexpr std::string_view kLocalOldKeyCleanupFailedMessage = "Old local runtime credential cleanup failed";
inline constexpr std::string_view kLocalRemovedCleanupFailedMessage =
    "Local runtime was removed, but OS credential cleanup failed";
inline constexpr std::string_view kNoLocalSelectionExportMessage =
    "Save a loopback model endpoint before exporting its client settings";
inline constexpr std::string_view kVaultStatusFailedMessage = "OS vault status check failed";
inline constexpr std::string_view kLocalVaultStatusFailedMessage = "Local runtime OS-vault status check failed";
inline constexpr std::string_view kPreviewToken = "<local connector authentication omitted>";

// An export handler's result as its answer: the ExportFile as compact JSON
// ({"filename", "content", "notes"} in that order), or the error.
http::Response write_export_response(Result<ExportFile, ApiError> result);

http::Awaitable<http::Response> save_local_config(AppState& state, http::Request& request);
// The checks, the vault work and the settings transaction of a local save;
// gives the LocalSaveReply object.
http::Awaitable<Result<JsonValue, ApiError>> apply_local_config(AppState& state,
                                                                Result<LocalConfig, JsonBodyRejection> body);
http::Awaitable<http::Response> remove_local_config(AppState& state);
http::Awaitable<http::Response> export_local_client_config(AppState& state);
http::Awaitable<http::Response> report_connector_status(AppState& state);

}  // namespace vlq
