/*
 * Builds the setup page's status report from one settings snapshot. It asks the vault whether each
 * saved credential is present, renders a hosted-export preview, and gathers the results into one
 * JSON object. The vault checks are awaited one after another. The first check or export that
 * fails ends the request with a 400 response, so a partial report is never sent.
 */
#include "setup_api/status.hpp"

#include "base/build_info.hpp"
#include "export/client_export.hpp"
#include "records/json_value.hpp"
#include "records/selection.hpp"
#include "server/api_error.hpp"
#include "store/settings_store.hpp"

#include <boost/asio/awaitable.hpp>

namespace vlq {

namespace {

// Whether a saved credential is present: its binding is saved and the vault
// holds a valid entry for it. A job that did not end gives `job_failed`.
http::Awaitable<Result<bool>> available(VaultAccess vault, const std::optional<Binding>& binding,
                                        std::string_view job_failed) {
  // With no saved binding there is nothing to look up, so the answer is false and the vault is not
  // touched.
  if (!binding) co_return false;
  // The task takes its Binding by value, so clone_binding gives it its own copy and the caller's
  // optional stays as it is.
  Binding to_check = clone_binding(*binding);
  auto exists = co_await vault_exists_task(vault, std::move(to_check), job_failed);
  co_return exists;
}

// Every refusal here is status 400 carrying only the error's message; the Error's own status field
// is not used.
http::Response refuse(const Error& error) {
  return json_error_response(400, error.message);
}

}  // namespace

http::Awaitable<http::Response> report_connector_status(const Store& store, VaultAccess vault,
                                                        std::uint16_t port, bool test_gateway) {
  // Every field below comes from this one snapshot, not from fresh reads of the store between the
  // awaits.
  const auto settings = snapshot_settings(store);

  JsonValue providers;
  // Both hosted providers always appear in the report; one missing from provider_keys is reported
  // as false rather than left out.
  for (HostedProvider provider : {HostedProvider::nvidia, HostedProvider::cerebras}) {
    auto it = settings->provider_keys.find(provider);
    std::optional<Binding> binding;
    if (it != settings->provider_keys.end()) binding = it->second;
    auto present = co_await available(vault, binding, kVaultStatusFailedMessage);
    if (!present) co_return refuse(present.error());
    providers.set(hosted_provider_name(provider), JsonValue::boolean(*present));
  }
  auto account = co_await available(vault, settings->account, kVaultStatusFailedMessage);
  if (!account) co_return refuse(account.error());
  // The local API key gets its own failure message, so the response tells which of the checks
  // failed.
  auto local_key =
      co_await available(vault, settings->local_api_key, kLocalVaultStatusFailedMessage);
  if (!local_key) co_return refuse(local_key.error());

  JsonValue preview;
  if (settings->selection) {
    // The export is rendered with kPreviewToken in place of the local credential, so the preview
    // shows the file's shape without the secret.
    auto file = build_hosted_export(*settings->selection, port, kPreviewToken);
    if (!file) co_return refuse(file.error());
    preview = JsonValue::string(file->content.view());
  }

  JsonValue report;
  report.set("account_available", JsonValue::boolean(*account));
  report.set("local_api_key_available", JsonValue::boolean(*local_key));
  report.set("local_selection", settings->local_selection
                                    ? local_selection_to_value(*settings->local_selection)
                                    : JsonValue());
  report.set("origin", JsonValue::string(SERVICE_BASE_URL));
  report.set("preview", std::move(preview));
  report.set("providers", std::move(providers));
  report.set("selection",
             settings->selection ? selection_to_value(*settings->selection) : JsonValue());
  report.set("test_gateway", JsonValue::boolean(test_gateway));
  report.set("version", JsonValue::string(CONNECTOR_VERSION));
  co_return json_response(report);
}

}  // namespace vlq
