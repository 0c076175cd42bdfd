#pragma once
// The plain exchanges with the hosted service: the account session that
// belongs to an account credential, its revocation, and the current profile
// of a saved hosted model. Each is one request to the routing base through the
// shared client of the caller's event loop, sent once, never retried, with
// the time and size limits of RoutingClient::limits; nothing is kept
// between calls. A caller that stops awaiting abandons the request.

#include "base/result.hpp"
#include "hosted/gateway_error.hpp"
#include "http/client/client.hpp"
#include "records/selection.hpp"
#include "records/session.hpp"
#include "runtime/task.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace vlq {

struct RoutingClient;

inline constexpr std::string_view kSessionPath = "/api/connect/session";
inline constexpr std::string_view kModelProfilePath = "/api/model-profile";

inline constexpr std::string_view kSessionUnreachableMessage =
    "Cannot reach the VLQ account session; no inference was attempted";
inline constexpr std::string_view kSessionRejectedMessage =
    "VLQ account session was rejected; check consent, token revocation and account status. VLQ "
    "routing is free; no subscription is required";
inline constexpr std::string_view kSessionTooLargeMessage =
    "VLQ session response exceeds its fixed limit";
inline constexpr std::string_view kSessionInterruptedMessage =
    "VLQ session response was interrupted";
inline constexpr std::string_view kSessionContractMessage =
    "VLQ session response does not match the connector contract";
inline constexpr std::string_view kSessionCheckFailedMessage =
    "VLQ session account or encryption binding is invalid";
inline constexpr std::string_view kProfileMessage =
    "Cannot refresh this model's current VLQ profile. Retry export when the gateway is reachable; "
    "reimport the connection if its model or contract changed";

// The "authorization" field that carries `token` as a bearer token, its
// value in wiping storage and marked sensitive.
http::ClientHeader bearer_authorization(std::string_view token);

// Sends `request` once through the shared client of the calling coroutine's
// event loop.
Task<Result<http::ClientResponse, http::ClientFailure>> send_to_service(
    const RoutingClient& routing, http::ClientRequest request);

// GET routing base + "/api/connect/session" with the credential as bearer
// token; the answer must be a Session that passes check_account_session.
// A refusal keeps the service's status and its first retry-after value.
Task<Result<Session, ProviderGatewayError>> fetch_account_session(const RoutingClient& routing,
                                                                  std::string_view credential);

// DELETE routing base + "/api/connect/session" with the credential as
// bearer token: the status of the answer's head (its body is never read),
// or nothing when the request could not be sent or no head came within
// RoutingClient::limits.revocation_time.
Task<std::optional<std::uint16_t>> revoke_account_session(const RoutingClient& routing,
                                                          std::string_view credential);

// The query of a profile request: client, mode, model id and provider,
// form-urlencoded, in that order.
std::string model_profile_query(const Selection& saved);

// GET routing base + "/api/model-profile" with that query and no
// credential; gives the Selection of the service's current document for
// the same provider, model id, client and mode. Every failure is the one
// 502 answer.
Task<Result<Selection, ProviderGatewayError>> refresh_model_profile(const RoutingClient& routing,
                                                                    const Selection& saved);

}  // namespace vlq
