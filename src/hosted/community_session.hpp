#pragma once
// The two exchanges of a community connection with the hosted service: a
// fresh community session for a private community token, proved to
// describe exactly the offering the caller expects; and the revocation of
// that token. Each is one request to the routing base through the shared
// client of the caller's event loop, sent once, never retried, under the
// limits of RoutingClient::limits; nothing is kept between calls and no
// lock is taken. The token is borrowed; clearing it is the caller's duty.

#include "base/result.hpp"
#include "records/community_selection.hpp"
#include "records/session.hpp"
#include "runtime/task.hpp"

#include <cstdint>
#include <string_view>

namespace vlq {

struct RoutingClient;

inline constexpr std::string_view kCommunitySessionPath = "/api/community/connect/session";

inline constexpr std::string_view kCommunitySessionUnreachableMessage =
    "Cannot refresh community connection; no request was sent to the provider";
inline constexpr std::string_view kCommunityMetadataTooLargeMessage = "VLQ metadata exceeds limit";
inline constexpr std::string_view kCommunityInterruptedMessage = "VLQ response interrupted";
inline constexpr std::string_view kCommunityMetadataNotJsonMessage =
    "VLQ metadata is not valid JSON";
inline constexpr std::string_view kCommunityDeclinedMessage =
    "VLQ declined the community operation";
inline constexpr std::string_view kCommunitySessionInvalidMessage =
    "Invalid community session response";

// GET routing base + "/api/community/connect/session" with the token as
// bearer token. Every failure has status 400, except a refusal by the
// service, which keeps the service's status (as hosted_error_status gives
// it) and passes on the message of its answer's {"error":{"message":...}}
// when it has one. A session is returned only when it passes
// check_community_session_binding for the token and `expected`.
Task<Result<community::Session>> refresh_community_session(const RoutingClient& routing,
                                                           std::string_view token,
                                                           const community::Selection& expected);

// The outcome of a revocation request.
enum class CommunityRevocation : std::uint8_t {
  confirmed,    // a 2xx answer, or 401: the token no longer works
  refused,      // any other status, redirects included
  unconfirmed,  // not sent, or no answer head within the time limit
};

// DELETE routing base + "/api/community/connect/session" with the token as
// bearer token; the answer's body is not read.
Task<CommunityRevocation> revoke_community_session(const RoutingClient& routing,
                                                   std::string_view token);

}  // namespace vlq
