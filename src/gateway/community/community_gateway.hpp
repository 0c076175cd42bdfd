#pragma once
// The community gateway, /community/{offer}/{*path}: a coding client reaches
// an imported Community Host offering through the hosted service. It admits
// only its client paths and methods (no query, except on the Claude Code
// paths, whose query is accepted and dropped), authenticates the client
// with the local client secret (constant time), refuses credentials,
// envelopes and content encodings the client brings along, takes a gateway
// permit without waiting, fetches a fresh community session proving the
// saved offering, reads the offering's bearer credential unless its
// auth_mode is "none", reads the body (at most COMMUNITY_REQUEST_LIMIT,
// never looked into), seals an envelope bound to this request and sends it
// once to the service's community path with the private community token as
// bearer. The answer keeps the upstream status and five headers; its body
// streams through a CommunityStream that holds the permit. Every refusal is
// {"error": message} with its status; nothing saved changes, nothing is
// cached or retried.
//
// Runs on the connection's executor; vault reads run on the blocking pool.

#include "base/secret_string.hpp"
#include "gateway/community/community_limits.hpp"
#include "http/handler.hpp"
#include "store/vault_tasks.hpp"

#include <array>
#include <string>
#include <string_view>

namespace vlq {

class Store;
struct RoutingClient;

// Request headers a client may never send, whatever their value.
inline constexpr std::array<std::string_view, 5> COMMUNITY_CREDENTIAL_HEADERS = {
    "x-nvidia-api-key", "content-encoding", "x-provider-api-key", "x-vlq-provider-envelope",
    "x-tarvik-upstream-key"};
// The only client headers sent upstream, first value each, in this order.
inline constexpr std::array<std::string_view, 8> COMMUNITY_FORWARDED_REQUEST_HEADERS = {
    "content-type",         "accept",         "anthropic-version", "anthropic-beta", "openai-beta",
    "mcp-protocol-version", "mcp-session-id", "last-event-id"};
// The only upstream headers relayed, first value each, in this order.
inline constexpr std::array<std::string_view, 5> COMMUNITY_RELAYED_RESPONSE_HEADERS = {
    "content-type", "retry-after", "x-vlq-request-id", "mcp-session-id", "mcp-protocol-version"};

// What the community gateway uses of the running connector. Everything it
// refers to outlives every request.
struct CommunityGateway {
  const Store& store;
  VaultAccess vault;
  const SecretString& local_client_secret;
  RoutingClient& routing;
  CommunityLimits limits;
};

// `offer` and `path` are the decoded captures after "/community/".
http::Awaitable<http::Response> proxy_community_request(const CommunityGateway& gateway,
                                                        std::string offer, std::string path,
                                                        http::Request& request);

}  // namespace vlq
