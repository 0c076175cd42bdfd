#pragma once
// POST /api/export, export_hosted_client_config: the client configuration
// for the saved hosted selection, pointing the client at the provider
// gateway on 127.0.0.1 with the local client secret. The model's current
// profile is fetched from the hosted service first and used for this one
// answer; the saved selection never changes. No request body is read.
// Answers the ExportFile, or {"error": message}: 400 without a saved
// selection or for a refreshed model that fails validation, the refresh's
// own status (502) when it fails.

#include "base/secret_string.hpp"
#include "http/response.hpp"

#include <cstdint>
#include <string_view>

namespace vlq {

class Store;
struct RoutingClient;

inline constexpr std::string_view kNoHostedSelectionExportMessage =
    "Import a connection before exporting client settings";
inline constexpr std::string_view kProfileRefreshedNote =
    "Model metadata was refreshed from VLQ for this export. The selected provider, model, client "
    "and mode are unchanged; imported preview metadata is a snapshot.";

http::Awaitable<http::Response> export_hosted_client_config(
    const Store& store, const RoutingClient& routing, std::uint16_t port,
    const SecretString& local_client_secret);

}  // namespace vlq
