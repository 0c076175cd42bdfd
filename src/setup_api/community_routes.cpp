/*
 * Setup-API handlers for community connections: listing saved ones, reviewing a document,
 * importing it after a live session check, saving a provider key, exporting a client file, and
 * removing a connection. Each body goes through read_body, which is the two-step read of
 * json_body. Most handlers answer a body rejection with the generic invalid-request reply; export
 * and removal answer with the standard rejection. State comes from a settings snapshot and secrets
 * from or to the vault, and the routing client proves or revokes a session before anything is
 * written or deleted.
 */
#include "setup_api/community_routes.hpp"

#include "base/constants.hpp"
#include "export/client_export.hpp"
#include "export/export_response.hpp"
#include "hosted/community_session.hpp"
#include "records/json_value.hpp"
#include "records/setup_bodies.hpp"
#include "server/api_error.hpp"
#include "server/json_body.hpp"
#include "store/community_connections.hpp"
#include "store/settings_store.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>

namespace vlq {

namespace {

http::Response refuse(std::string_view message) {
  return json_error_response(400, message);
}

http::Response ok_reply() {
  JsonValue reply;
  reply.set("ok", JsonValue::boolean(true));
  return json_response(reply);
}

// A body read by the setup API's extraction: the record, or the rejection
// that each route words itself.
template <class T>
http::Awaitable<Result<T>> read_body(http::Request& request) {
  // Content-type and limit refusals return here; parse refusals come from parse_json_body. Either
  // way the caller gets one Result.
  auto text = co_await read_json_body_text(request);
  if (!text) co_return text.error();
  co_return parse_json_body<T>(text->view());
}

const CommunitySaved* find_saved(const Settings& settings, const std::string& offering_id) {
  auto it = settings.community.find(offering_id);
  return it == settings.community.end() ? nullptr : &it->second;
}

}  // namespace

// Checks the vault only for connections with a provider-key binding; one failed check turns the
// whole answer into a 400. Items follow the settings map's order.
http::Awaitable<http::Response> get_community_status(const Store& store, VaultAccess vault) {
  const auto settings = snapshot_settings(store);
  JsonValue connections = JsonValue::empty_array();
  for (const auto& [offering_id, saved] : settings->community) {
    bool key_saved = false;
    if (saved.provider_key) {
      auto exists = co_await vault_exists_task(vault, clone_binding(*saved.provider_key),
                                               kCommunityVaultStatusFailedMessage);
      if (!exists) co_return refuse(exists.error().message);
      key_saved = *exists;
    }
    JsonValue item;
    item.set("provider_key_saved", JsonValue::boolean(key_saved));
    item.set("selection", community_selection_to_value(saved.selection));
    connections.push_back(std::move(item));
  }
  JsonValue reply;
  reply.set("connections", std::move(connections));
  co_return json_response(reply);
}

// Only reads and validates: nothing is stored and no session is opened. The reply pairs the
// current consent revision with the selection.
http::Awaitable<http::Response> review_community_document(http::Request& request) {
  auto document = co_await read_body<community::Document>(request);
  if (!document) co_return render_invalid_local_json_request();
  if (auto valid = validate_community_document(*document); !valid)
    co_return refuse(valid.error().message);
  JsonValue reply;
  reply.set("processing_consent_revision", JsonValue::string(COMMUNITY_CONSENT_REVISION));
  reply.set("selection", community_selection_to_value(document->community));
  co_return json_response(reply);
}

http::Awaitable<http::Response> import_community_connection(Store& store, VaultAccess vault,
                                                            const RoutingClient& routing,
                                                            http::Request& request) {
  auto body = co_await read_body<community::Import>(request);
  if (!body) co_return render_invalid_local_json_request();
  // Refused before validation, so an unapproved document is never checked or sent anywhere.
  if (!body->accepted) co_return refuse(kApproveCommunityMessage);
  community::Document& document = body->document;
  if (auto valid = validate_community_document(document); !valid)
    co_return refuse(valid.error().message);

  // From here on the token lives only in a SecretString, and the document holds no copy of it.
  SecretString token = std::move(*document.gateway.access_token);
  document.gateway.access_token.reset();
  // The live session is the proof that the service accepts this token for
  // exactly this offering; the session itself is not kept.
  if (auto session = co_await refresh_community_session(routing, token.view(), document.community);
      !session) {
    // render_api_error keeps the service's own status; nothing has been saved yet.
    co_return render_api_error(session.error());
  }
  auto saved = co_await save_community_connection(store, vault, std::move(document.community),
                                                  std::move(token));
  if (!saved) co_return refuse(saved.error().message);
  co_return ok_reply();
}

http::Awaitable<http::Response> save_community_key(Store& store, VaultAccess vault,
                                                   http::Request& request) {
  // The document is not validated here; the store's error text becomes the 400.
  auto body = co_await read_body<community::Key>(request);
  if (!body) co_return render_invalid_local_json_request();
  auto saved =
      co_await save_community_credential(store, vault, body->offering_id, std::move(body->secret));
  if (!saved) co_return refuse(saved.error().message);
  co_return ok_reply();
}

namespace {

http::Awaitable<Result<ExportFile>> community_export(const Store& store, VaultAccess vault,
                                                     const RoutingClient& routing,
                                                     std::uint16_t port,
                                                     const SecretString& local_client_secret,
                                                     const std::string& offering_id) {
  const auto settings = snapshot_settings(store);
  const CommunitySaved* saved = find_saved(*settings, offering_id);
  if (saved == nullptr) co_return Error::of(kImportCommunityFirstMessage, 400);
  auto token = co_await resolve_credential(vault, clone_binding(saved->account));
  if (!token) co_return Error(std::move(token.error().message), 400);
  auto session = co_await refresh_community_session(routing, token->view(), saved->selection);
  if (!session) co_return session.error();

  // The file describes the offering as the live session states it; the
  // binding check has proved it the saved one in all that is written.
  const community::Selection& live = session->community;
  const std::string base =
      "http://127.0.0.1:" + std::to_string(port) + "/community/" + live.offering_id;
  auto file = build_client_export(model_from_community_offering(live), live.client, live.mode, base,
                                  local_client_secret.view());
  if (!file) co_return Error(std::move(file.error().message), 400);
  file->notes.push_back("Exact community offering " + live.offering_id + " at " + live.base_url +
                        ". Live connection consent was checked; no provider/model substitution is "
                        "enabled.");
  co_return std::move(*file);
}

}  // namespace

http::Awaitable<http::Response> export_community_config(const Store& store, VaultAccess vault,
                                                        const RoutingClient& routing,
                                                        std::uint16_t port,
                                                        const SecretString& local_client_secret,
                                                        http::Request& request) {
  // Unlike import, a bad body gets its standard status: 415, 413, 400 or 422.
  auto pick = co_await read_body<community::Pick>(request);
  if (!pick) co_return render_json_body_rejection(pick.error());
  co_return write_export_response(co_await community_export(
      store, vault, routing, port, local_client_secret, pick->offering_id));
}

http::Awaitable<http::Response> remove_community_connection(Store& store, VaultAccess vault,
                                                            const RoutingClient& routing,
                                                            http::Request& request) {
  auto body = co_await read_body<community::Remove>(request);
  if (!body) co_return render_json_body_rejection(body.error());
  const auto settings = snapshot_settings(store);
  const CommunitySaved* saved = find_saved(*settings, body->offering_id);
  if (saved == nullptr) co_return refuse(kConnectionNotFoundMessage);

  // With local_only set, the service is not contacted and the connection is only forgotten
  // locally.
  if (!body->local_only) {
    auto token = co_await resolve_credential(vault, clone_binding(saved->account));
    if (!token) co_return refuse(token.error().message);
    const CommunityRevocation revoked = co_await revoke_community_session(routing, token->view());
    *token = SecretString();
    // Unconfirmed and refused both stop here and leave the connection saved; any other outcome
    // goes on to removal.
    if (revoked == CommunityRevocation::unconfirmed)
      co_return refuse(kCommunityRevocationUnconfirmedMessage);
    if (revoked == CommunityRevocation::refused)
      co_return refuse(kCommunityRevocationRefusedMessage);
  }

  // Only the connection this request read (and revoked) is removed.
  auto removed =
      co_await remove_community_saved(store, vault, body->offering_id, saved->account.entry);
  // A store failure here still answers 400, even after a successful revocation.
  if (!removed) co_return refuse(removed.error().message);
  JsonValue reply;
  reply.set("ok", JsonValue::boolean(true));
  // False exactly when local_only skipped the service.
  reply.set("server_revocation_requested", JsonValue::boolean(!body->local_only));
  co_return json_response(reply);
}

}  // namespace vlq
