/*
 * Builds the client file for the saved hosted selection. It reads a settings snapshot, refreshes
 * the selected model's profile from the hosted service, and builds the export from the refreshed
 * profile. A successful file gets a note saying the metadata was refreshed. Every outcome, success
 * or error, goes out through write_export_response.
 */
#include "setup_api/hosted_export.hpp"

#include "export/client_export.hpp"
#include "export/export_response.hpp"
#include "hosted/transport.hpp"
#include "setup_api/replies.hpp"
#include "store/settings_store.hpp"

#include <boost/asio/awaitable.hpp>

namespace vlq {

http::Awaitable<http::Response> export_hosted_client_config(
    const Store& store, const RoutingClient& routing, std::uint16_t port,
    const SecretString& local_client_secret) {
  const auto settings = snapshot_settings(store);
  if (!settings->selection) {
    co_return write_export_response(Error::of(kNoHostedSelectionExportMessage, 400));
  }
  // No lock is held across the refresh: a slow service delays only this
  // request.
  auto current = co_await refresh_model_profile(routing, *settings->selection);
  // A failed refresh keeps the hosted service's status as hosted_failure maps it, instead of a
  // plain 400.
  if (!current) co_return write_export_response(hosted_failure(current.error()));

  auto file = build_hosted_export(*current, port, local_client_secret.view());
  if (!file) co_return write_export_response(Error::of(file.error().message, 400));
  file->notes.emplace_back(kProfileRefreshedNote);
  co_return write_export_response(std::move(*file));
}

}  // namespace vlq
