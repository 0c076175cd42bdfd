/*
 * Admits a coding client's request to an imported community offering only after fixed route, local
 * authentication and header checks, then, holding a gateway permit, resolves the offering's
 * account token and any provider key from the vault, refreshes the community session and reads the
 * body. It seals an envelope over the method, the rewritten upstream path, the body and a fresh
 * nonce, sends one request to the routing base with the token as bearer and the envelope as a
 * header, and streams the answer through a CommunityStream. Route, authentication and header
 * refusals come before the permit, so they never use capacity.
 */
#include "gateway/community/community_gateway.hpp"

#include "base/constants.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "gateway/common/gateway_error.hpp"
#include "gateway/common/upstream_request.hpp"
#include "gateway/community/community_stream.hpp"
#include "hosted/community_session.hpp"
#include "hosted/envelope.hpp"
#include "hosted/routing_client.hpp"
#include "http/client/loop_clients.hpp"
#include "store/settings_store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace vlq {

namespace {

constexpr std::string_view kRouteMessage = "Unsupported community client route";
constexpr std::string_view kLocalAuthMessage = "Use the exported local connector authentication";
constexpr std::string_view kCredentialHeaderMessage =
    "Client requests cannot supply upstream credentials, envelopes or compressed bodies";
constexpr std::string_view kCapacityMessage = "Local connector capacity reached";
constexpr std::string_view kNotImportedMessage = "Import this exact community offering first";
constexpr std::string_view kNoKeyMessage =
    "Save this offering's bearer credential in the local OS vault first";
constexpr std::string_view kBodyMessage = "Community request exceeds 2 MiB or was interrupted";
constexpr std::string_view kTokenHeaderMessage = "Invalid saved account credential";
constexpr std::string_view kEnvelopeHeaderMessage = "Envelope exceeds header representation";
constexpr std::string_view kTransportMessage =
    "VLQ transport failed; completion unknown. No automatic retry was made";

constexpr std::size_t kNonceBytes = 32;

// One admitted client path, matched exactly against the decoded capture after the offer, with up
// to three methods.
struct CommunityRoute {
  std::string_view path;
  std::array<std::string_view, 3> methods;  // empty slots never match a method
  // Claude Code adds a query to every call; on its paths the query is
  // accepted and left behind, so the service sees the request as ever.
  bool drops_query = false;
};

// Only "mcp" takes three methods; each other path takes one, and only the three "claude/" paths
// accept a query.
constexpr std::array<CommunityRoute, 7> kRoutes = {{
    {"mcp", {"GET", "POST", "DELETE"}},
    {"v1/models", {"GET", "", ""}},
    {"claude/v1/models", {"GET", "", ""}, true},
    {"v1/responses", {"POST", "", ""}},
    {"v1/chat/completions", {"POST", "", ""}},
    {"claude/v1/messages", {"POST", "", ""}, true},
    {"claude/v1/messages/count_tokens", {"POST", "", ""}, true},
}};

// A linear exact match: a trailing slash or different case finds nothing and the request is
// refused.
const CommunityRoute* route_for(std::string_view path) {
  for (const CommunityRoute& route : kRoutes) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

bool allows(const CommunityRoute& route, std::string_view method) {
  for (const std::string_view allowed : route.methods) {
    // The empty check keeps an empty method from matching an unused slot.
    if (!allowed.empty() && allowed == method) return true;
  }
  return false;
}

http::Response refuse(std::uint16_t status, std::string_view message) {
  return render_gateway_error(status, message);
}

// The relayed answer: the upstream status, the first value of each relayed
// header, and the body through a CommunityStream holding the permit.
http::Response community_response(http::ClientResponse upstream, GatewayPermits::Permit permit,
                                  std::chrono::milliseconds idle_limit) {
  http::Response response;
  response.status = upstream.status();
  // The outer loop runs over the relayed names, so headers come out in that list's order and lower
  // case whatever the upstream order or case; the break keeps only the first upstream value.
  for (const std::string_view name : COMMUNITY_RELAYED_RESPONSE_HEADERS) {
    for (const http::ResponseHeader& h : upstream.headers()) {
      if (!iequals(h.name, name)) continue;
      response.headers.add(name, h.value);
      break;
    }
  }
  response.body = http::ResponseBody::stream(
      std::make_unique<CommunityStream>(std::move(upstream), std::move(permit), idle_limit));
  return response;
}

}  // namespace

http::Awaitable<http::Response> proxy_community_request(const CommunityGateway& gateway,
                                                        std::string offer, std::string path,
                                                        http::Request& request) {
  const CommunityRoute* route = route_for(path);
  // A query is refused unless the route drops it: "v1/models?x=1" gets 400, while
  // "claude/v1/messages?beta=true" passes and the query never reaches upstream.
  if (request.query() && (route == nullptr || !route->drops_query))
    co_return refuse(400, kRouteMessage);
  if (route == nullptr || !allows(*route, request.method())) co_return refuse(400, kRouteMessage);
  if (!has_local_client_auth(request.headers(), gateway.local_client_secret))
    co_return refuse(401, kLocalAuthMessage);
  // Authentication is checked first, so an unauthenticated client learns nothing about which
  // headers are refused.
  if (carries_any_header(request.headers(), COMMUNITY_CREDENTIAL_HEADERS))
    co_return refuse(400, kCredentialHeaderMessage);
  RoutingClient& routing = gateway.routing;
  // try_take never waits; from here the permit is held through the vault reads, the session
  // refresh, the body read and the send.
  auto permit = routing.gateway_permits.try_take();
  if (!permit) co_return refuse(429, kCapacityMessage);

  const auto settings = snapshot_settings(gateway.store);
  // The offer capture must be a key of the saved community map; nothing is imported on demand.
  const auto saved = settings->community.find(offer);
  if (saved == settings->community.end()) co_return refuse(400, kNotImportedMessage);
  const CommunitySaved& connection = saved->second;
  auto token = co_await resolve_credential(gateway.vault, clone_binding(connection.account));
  if (!token) co_return refuse(400, token.error().message);
  // The session error keeps its own status and message rather than a fixed refusal.
  auto session = co_await refresh_community_session(routing, token->view(), connection.selection);
  if (!session) co_return refuse(session.error().status, session.error().message);

  // An offering that takes no credential never has one read, even when a
  // key is saved.
  SecretString credential;
  // With auth_mode "none" the credential stays empty and is sealed as such.
  if (connection.selection.auth_mode != "none") {
    if (!connection.provider_key) co_return refuse(400, kNoKeyMessage);
    auto key = co_await resolve_credential(gateway.vault, clone_binding(*connection.provider_key));
    if (!key) co_return refuse(400, key.error().message);
    credential = std::move(*key);
  }
  std::string body;
  // Exactly COMMUNITY_REQUEST_LIMIT bytes still pass; the body is never parsed.
  if (!co_await http::read_body(request.body(), body, COMMUNITY_REQUEST_LIMIT))
    co_return refuse(400, kBodyMessage);

  // For offer "abc" and path "v1/responses" this is "/connect/community/abc/v1/responses";
  // substr(1) below drops the leading slash because upstream_url inserts its own.
  const std::string upstream_path = "/connect/community/" + offer + "/" + path;
  auto nonce = random_hex(kNonceBytes);
  if (!nonce) co_return refuse(400, nonce.error().message);
  auto envelope = seal_community_request_envelope(*session, credential.view(), request.method(),
                                                  upstream_path, body, nonce->view());
  // The provider key is cleared as soon as it is sealed, before any later refusal or the send.
  credential = SecretString();
  if (!envelope) co_return refuse(400, envelope.error().message);

  // The path the envelope binds, never the client's query.
  http::ClientRequest upstream = upstream_request(
      request, upstream_url(routing.routing_base, upstream_path.substr(1), std::nullopt),
      COMMUNITY_FORWARDED_REQUEST_HEADERS, std::move(body));
  // The account token goes on as the bearer; the envelope follows with no prefix under
  // ENVELOPE_HEADER.
  if (!add_secret_header(upstream, "authorization", "Bearer ", std::move(*token)))
    co_return refuse(400, kTokenHeaderMessage);
  if (!add_secret_header(upstream, ENVELOPE_HEADER, "", std::move(*envelope)))
    co_return refuse(400, kEnvelopeHeaderMessage);
  // This limit covers the whole exchange, from the send to the end of the answer body.
  upstream.total_limit = gateway.limits.upstream;

  // Each executor has its own client, so the send stays on the connection's executor.
  http::HttpClient& client =
      routing.http_clients.client_for(co_await boost::asio::this_coro::executor);
  auto sent = co_await client.send(std::move(upstream));
  // A failed send is not retried, since the service may already have acted on it.
  if (!sent) co_return refuse(400, kTransportMessage);
  co_return community_response(std::move(*sent), std::move(*permit), gateway.limits.idle);
}

}  // namespace vlq
