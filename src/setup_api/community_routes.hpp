#pragma once
// The setup API's routes for Community Host offerings:
//
//   GET  /api/community/status  get_community_status
//   POST /api/community/review  review_community_document
//   POST /api/community/import  import_community_connection
//   POST /api/community/key     save_community_key
//   POST /api/community/export  export_community_config
//   POST /api/community/remove  remove_community_connection
//
// Each answers one complete response. Failures are 400 {"error": message},
// except that a community session the hosted service refused keeps the
// service's status and message, and that export and remove answer a body
// they cannot read with the standard plain-text rejection (the others with
// kInvalidLocalJsonRequest). No answer carries a token, a binding or a
// vault entry id; only the export's file carries the local client secret.
// Handlers run on the connection's executor; vault work runs on the
// blocking pool, the hosted exchanges on the executor's own HTTP client,
// and no lock is held while the hosted service is asked.

#include "base/secret_string.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/vault_tasks.hpp"

#include <cstdint>
#include <string_view>

namespace vlq {

class Store;
struct RoutingClient;

inline constexpr std::string_view kCommunityVaultStatusFailedMessage =
    "Community OS-vault status check failed";
inline constexpr std::string_view kApproveCommunityMessage =
    "Review and approve this exact community destination and data policy";
inline constexpr std::string_view kConnectionNotFoundMessage = "Connection not found";
inline constexpr std::string_view kCommunityRevocationUnconfirmedMessage =
    "Revocation could not be confirmed; local credentials retained";
inline constexpr std::string_view kCommunityRevocationRefusedMessage =
    "VLQ did not confirm revocation; local credentials retained";

// Every saved connection in byte order of its offering id, with whether its
// bearer credential is present in the vault (the token is not looked up).
http::Awaitable<http::Response> get_community_status(const Store& store, VaultAccess vault);

// The offering of a valid community connection document and the consent
// revision it is approved under; nothing is saved or sent.
http::Awaitable<http::Response> review_community_document(http::Request& request);

// An approved document whose token a fresh community session proves,
// saved with the token in the vault.
http::Awaitable<http::Response> import_community_connection(Store& store, VaultAccess vault,
                                                            const RoutingClient& routing,
                                                            http::Request& request);

// The bearer credential of a saved offering.
http::Awaitable<http::Response> save_community_key(Store& store, VaultAccess vault,
                                                   http::Request& request);

// The client file for a saved offering as a fresh community session
// describes it, pointing the client at the community gateway on `port`.
http::Awaitable<http::Response> export_community_config(const Store& store, VaultAccess vault,
                                                        const RoutingClient& routing,
                                                        std::uint16_t port,
                                                        const SecretString& local_client_secret,
                                                        http::Request& request);

// Revokes the offering's token at the hosted service (unless local only),
// then deletes its vault entries and its saved connection.
http::Awaitable<http::Response> remove_community_connection(Store& store, VaultAccess vault,
                                                            const RoutingClient& routing,
                                                            http::Request& request);

}  // namespace vlq
