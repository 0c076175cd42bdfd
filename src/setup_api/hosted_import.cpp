#include "setup_api/hosted_import.hpp"

#include "base/constants.hpp"
#include "hosted/routing_client.hpp"
#include "hosted/session_cache.hpp"
#include "hosted/transport.hpp"
#include "records/import_document.hpp"
#include "records/setup_bodies.hpp"
#include "server/json_body.hpp"
#include "setup_api/replies.hpp"
#include "store/settings_store.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

namespace vlq {

namespace {

bool consent_given(bool accepted, std::string_view revision) {
  return accepted && revision == HOSTED_CONSENT_REVISION;
}

Error refusal(std::string_view message) {
  return Error::of(message, 400);
}

// The selection-only import: the selection and the accepted revision in
// one settings change; the account stays as it is.
Task<Result<void>> save_selection(Store& store, Selection selection) {
  Store::Locked locked = co_await store.lock();
  Settings copy = clone_settings(locked.state().settings);
  copy.selection = std::move(selection);
  copy.processing_consent_revision = std::string(HOSTED_CONSENT_REVISION);
  co_return co_await commit_locked(locked, std::move(copy));
}

// Whether the service answered the revocation with a status that confirms
// it: success, or 401 for a credential it no longer knows.
bool revocation_confirmed(std::uint16_t status) {
  return (status >= 200 && status <= 299) || status == 401;
}

// Online revocation of the saved account credential: nothing when the
// service confirmed it, else the error to answer. The credential read from
// the vault is wiped before this returns.
Task<std::optional<Error>> revoke_online(const RoutingClient& routing, VaultAccess vault,
                                         const Binding& account) {
  auto credential = co_await resolve_credential(vault, clone_binding(account));
  if (!credential) co_return refusal(credential.error().message);
  const auto status = co_await revoke_account_session(routing, credential->view());
  *credential = SecretString();
  if (!status) co_return Error::of(kRevocationUnconfirmedMessage, 502);
  if (!revocation_confirmed(*status)) {
    co_return Error::of(kRevocationRefusedMessage, hosted_error_status(*status));
  }
  co_return std::nullopt;
}

JsonValue disconnect_reply(bool confirmed) {
  JsonValue reply = ok_reply();
  reply.set("billing_subscription_cancelled", JsonValue::boolean(false));
  reply.set("server_revocation_confirmed", JsonValue::boolean(confirmed));
  return reply;
}

}  // namespace

http::Awaitable<http::Response> review_managed_import(http::Request& request) {
  auto text = co_await read_json_body_text(request);
  auto document = setup_body<ImportDocument>(std::move(text));
  if (!document) co_return answer(document.error());

  auto selection = validate_import_document(*document);
  if (!selection) co_return answer(refusal(selection.error().message));
  JsonValue review;
  review.set("private_bootstrap", JsonValue::boolean(document->private_bootstrap));
  review.set("processing_consent_revision", JsonValue::string(HOSTED_CONSENT_REVISION));
  review.set("selection", selection_to_value(*selection));
  co_return answer(review);
}

http::Awaitable<http::Response> import_managed_connection(Store& store, VaultAccess vault,
                                                          const RoutingClient& routing,
                                                          http::Request& request) {
  auto text = co_await read_json_body_text(request);
  auto body = setup_body<ImportRequest>(std::move(text));
  if (!body) co_return answer(body.error());
  // Consent before the document is looked at.
  if (!consent_given(body->accepted_gateway_processing, body->processing_consent_revision)) {
    co_return answer(refusal(kConsentRequiredMessage));
  }
  ImportDocument& document = body->document;
  auto selection = validate_import_document(document);
  if (!selection) co_return answer(refusal(selection.error().message));

  std::optional<SecretString> credential = std::exchange(document.gateway.access_token, {});
  if (!credential) {
    auto saved = co_await save_selection(store, std::move(*selection));
    if (!saved) co_return answer(refusal(saved.error().message));
    co_return answer(save_reply(std::nullopt));
  }

  // A valid private document names its connection; the session proving the
  // credential must belong to it.
  auto session = co_await fetch_account_session(routing, credential->view());
  if (!session) co_return answer(hosted_failure(session.error()));
  if (session->connection_id != document.gateway.connection_id) {
    co_return answer(refusal(kConnectionIdentityMessage));
  }
  auto saved =
      co_await save_account_credential(store, vault, std::move(*credential), std::move(*selection));
  if (!saved) co_return answer(refusal(saved.error().message));
  co_return answer(save_reply(*saved));
}

http::Awaitable<http::Response> connect_account(Store& store, VaultAccess vault,
                                                const RoutingClient& routing,
                                                http::Request& request) {
  auto text = co_await read_json_body_text(request);
  auto body = setup_body<AccountSecret>(std::move(text));
  if (!body) co_return answer(body.error());
  // Consent before the credential is looked at.
  if (!consent_given(body->accepted_gateway_processing, body->processing_consent_revision)) {
    co_return answer(refusal(kConsentRequiredMessage));
  }
  SecretString credential = std::move(body->secret);
  if (auto form = validate_account_credential(credential.view()); !form) {
    co_return answer(refusal(form.error().message));
  }
  // The session only proves the credential; it is dropped at once.
  if (auto session = co_await fetch_account_session(routing, credential.view()); !session) {
    co_return answer(hosted_failure(session.error()));
  }
  auto saved = co_await save_account_credential(store, vault, std::move(credential), std::nullopt);
  if (!saved) co_return answer(refusal(saved.error().message));
  co_return answer(save_reply(*saved));
}

http::Awaitable<http::Response> disconnect_account(Store& store, VaultAccess vault,
                                                   RoutingClient& routing, http::Request& request) {
  auto text = co_await read_json_body_text(request);
  auto body = setup_body<Disconnect>(std::move(text));
  if (!body) co_return answer(body.error());

  const auto settings = snapshot_settings(store);
  bool confirmed = false;
  if (settings->account) {
    const Binding& account = *settings->account;
    if (!body->local_only) {
      // Revocation first, with no lock held: a refusal leaves everything
      // local as it was.
      if (auto failed = co_await revoke_online(routing, vault, account)) {
        co_return answer(*failed);
      }
      confirmed = true;
    }
    // Only the account this request started from is removed: another one
    // saved meanwhile stays.
    auto removed =
        co_await remove_credential(store, vault, CredentialTarget::account(), account.entry);
    if (!removed) co_return answer(refusal(removed.error().message));
  }
  // After the store lock is released: the two locks are never held
  // together.
  co_await clear_session_cache(routing);
  co_return answer(disconnect_reply(confirmed));
}

}  // namespace vlq
