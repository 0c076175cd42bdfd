#pragma once
// The setup API's routes for the hosted account road:
//
//   POST /api/import/review       review_managed_import      what an import would save
//   POST /api/import              import_managed_connection  {"ok","warning"}
//   POST /api/account             connect_account            {"ok","warning"}
//   POST /api/account/disconnect  disconnect_account         {"billing_subscription_cancelled",
//                                                              "ok","server_revocation_confirmed"}
//
// The import and the account route accept a request only with the current
// hosted-processing consent, checked before anything else of the body, and
// save an account credential only after a fresh account session proved it
// (the session is dropped at once; the session cache is not touched). The
// disconnection revokes the credential at the service before anything
// local changes (unless asked to forget it locally only), removes it, and
// then empties the session cache.
//
// Failures are {"error": message} with status 400, except that a failed
// exchange with the hosted service keeps the service's status as far as an
// error answer can carry it (hosted_error_status) and never passes on a
// retry-after value. No answer holds the account credential or the
// connection identity.
// Handlers run on the connection's executor; vault and file work on the
// blocking pool. None holds the store lock across a hosted exchange.

#include "http/request.hpp"
#include "http/response.hpp"
#include "store/vault_tasks.hpp"

#include <string_view>

namespace vlq {

class Store;
struct RoutingClient;

inline constexpr std::string_view kConsentRequiredMessage =
    "Explicitly accept the current temporary VLQ credential/content processing before connecting";
inline constexpr std::string_view kConnectionIdentityMessage =
    "Private connection identity does not match the authenticated VLQ session";
inline constexpr std::string_view kRevocationUnconfirmedMessage =
    "VLQ revocation could not be confirmed. The local account credential was retained; retry or "
    "choose explicitly local-only forgetting";
inline constexpr std::string_view kRevocationRefusedMessage =
    "VLQ did not confirm revocation. The local account credential was retained";

// Checks a managed connection document; saves nothing and contacts nobody.
http::Awaitable<http::Response> review_managed_import(http::Request& request);

http::Awaitable<http::Response> import_managed_connection(Store& store, VaultAccess vault,
                                                          const RoutingClient& routing,
                                                          http::Request& request);

http::Awaitable<http::Response> connect_account(Store& store, VaultAccess vault,
                                                const RoutingClient& routing,
                                                http::Request& request);

http::Awaitable<http::Response> disconnect_account(Store& store, VaultAccess vault,
                                                   RoutingClient& routing, http::Request& request);

}  // namespace vlq
