/*
 * Forwards a coding client's NVIDIA or Cerebras request to the hosted service. It runs a fixed
 * series of checks, cheapest first: the provider and route table, local client authentication,
 * refused credential headers, a gateway permit taken without waiting, and the bounded body read.
 * Only after these does it consult saved settings and the vault. The session cache supplies the
 * sealed key envelope. The upstream request carries only an allow-listed header set, the account
 * as bearer token and the envelope header. The permit moves into the relay, so it stays taken for
 * as long as the answer streams.
 */
#include "gateway/provider/provider_gateway.hpp"

#include "base/constants.hpp"
#include "gateway/common/relay.hpp"
#include "gateway/common/upstream_request.hpp"
#include "hosted/envelope.hpp"
#include "hosted/gateway_error.hpp"
#include "hosted/routing_client.hpp"
#include "http/client/loop_clients.hpp"
#include "http/syntax.hpp"
#include "store/settings_store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <optional>
#include <utility>

namespace vlq {

namespace {

constexpr std::string_view kProviderMessage =
    "Only NVIDIA and Cerebras provider paths are accepted";
constexpr std::string_view kPathMessage =
    "This client API type or HTTP method is not exposed by the connector";
constexpr std::string_view kLocalAuthMessage =
    "Use the connector's exported local client authentication";
constexpr std::string_view kCredentialHeaderMessage =
    "Client requests must not supply provider credentials or credential envelopes";
constexpr std::string_view kPermitsMessage =
    "The local connector has32in-flight requests; wait for a current stream to finish";
constexpr std::string_view kBodyMessage = "Client request body exceeds8MiB or was interrupted";
constexpr std::string_view kConsentMessage =
    "Review and accept current hosted gateway processing in the local setup UI first";
constexpr std::string_view kNoAccountMessage =
    "Raduzud your VLQ account in the local setup UI first";
constexpr std::string_view kNoProviderKeyMessage =
    "Save the selected provider's API key in your local OS vault first";
constexpr std::string_view kAccountUnavailableMessage =
    "The configured VLQ account credential is unavailable in the OS vault; no fallback was used";
constexpr std::string_view kAccountHeaderMessage = "Invalid saved VLQ credential";
constexpr std::string_view kEnvelopeHeaderMessage = "Cannot encode provider envelope header";
constexpr std::string_view kTransportMessage =
    "VLQ transport failed; completion is unknown and this connector did not retry";

// A path is matched exactly; up to three methods may be allowed for it.
struct ProviderRoute {
  std::string_view path;
  std::array<std::string_view, 3> methods;  // empty slots never match a method
};

// Only "mcp" allows more than one method; POST v1/models or GET v1/responses is refused with 404.
constexpr std::array<ProviderRoute, 6> kRoutes = {{
    {"mcp", {"GET", "POST", "DELETE"}},
    {"v1/models", {"GET", "", ""}},
    {"v1/responses", {"POST", "", ""}},
    {"v1/chat/completions", {"POST", "", ""}},
    {"claude/v1/messages", {"POST", "", ""}},
    {"claude/v1/messages/count_tokens", {"POST", "", ""}},
}};

// The only client header names handed to upstream_request; any other header the client sends goes
// nowhere.
constexpr std::array<std::string_view, 10> kForwardedHeaders = {
    "content-type",      "content-encoding", "accept",      "accept-encoding",
    "anthropic-version", "anthropic-beta",   "openai-beta", "mcp-protocol-version",
    "mcp-session-id",    "last-event-id"};

// Methods compare case-sensitively: ("mcp", "DELETE") passes, ("mcp", "delete") does not. An empty
// slot never matches, even against an empty method.
bool admitted(std::string_view path, std::string_view method) {
  for (const ProviderRoute& route : kRoutes) {
    if (route.path != path) continue;
    for (const std::string_view allowed : route.methods) {
      if (!allowed.empty() && allowed == method) return true;
    }
  }
  return false;
}

// Every local refusal goes through the same renderer as the session cache's errors, with only a
// message and a status.
http::Response refuse(std::uint16_t status, std::string_view message) {
  return render_provider_gateway_error(ProviderGatewayError{message, std::nullopt, status});
}

}  // namespace

http::Awaitable<http::Response> proxy_provider_request(const ProviderGateway& gateway,
                                                       std::string provider_name, std::string path,
                                                       http::Request& request) {
  std::optional<HostedProvider> provider;
  // The capture is matched exactly, so "NVIDIA" is refused with 404.
  if (provider_name == "nvidia") provider = HostedProvider::nvidia;
  if (provider_name == "cerebras") provider = HostedProvider::cerebras;
  if (!provider) co_return refuse(404, kProviderMessage);
  // The route is checked before authentication, so an unknown path gets 404 even from an
  // unauthenticated client.
  if (!admitted(path, request.method())) co_return refuse(404, kPathMessage);
  if (!has_local_client_auth(request.headers(), gateway.local_client_secret)) {
    co_return refuse(401, kLocalAuthMessage);
  }
  if (carries_any_header(request.headers(), PROVIDER_CREDENTIAL_HEADERS)) {
    co_return refuse(400, kCredentialHeaderMessage);
  }
  RoutingClient& routing = gateway.routing;
  // A missing permit answers 429 with retry-after 1 at once; the client is never queued.
  auto permit = routing.gateway_permits.try_take();
  if (!permit) {
    http::Response busy = refuse(429, kPermitsMessage);
    busy.headers.set("retry-after", "1");
    co_return busy;
  }
  std::string body;
  // The body is read before settings are consulted, so an oversized body gets 413 whatever the
  // consent or credentials.
  if (!co_await http::read_body(request.body(), body, PROVIDER_BODY_LIMIT)) {
    co_return refuse(413, kBodyMessage);
  }

  // One snapshot serves all later checks. The consent revision must equal the current one exactly;
  // an older acceptance is refused with 403.
  const auto settings = snapshot_settings(gateway.store);
  if (settings->processing_consent_revision != HOSTED_CONSENT_REVISION) {
    co_return refuse(403, kConsentMessage);
  }
  if (!settings->account) co_return refuse(401, kNoAccountMessage);
  const auto key = settings->provider_keys.find(*provider);
  if (key == settings->provider_keys.end()) co_return refuse(401, kNoProviderKeyMessage);
  auto account = co_await resolve_credential(gateway.vault, clone_binding(*settings->account));
  if (!account) co_return refuse(401, kAccountUnavailableMessage);

  // The session cache gets the account credential and the provider's saved key binding, and
  // returns either the envelope or a renderable error.
  auto envelope = co_await routing.session_cache.envelope_for(
      routing, gateway.vault, *settings->account, account->view(), *provider, key->second);
  if (!envelope) {
    // A refusal of the session keeps the service's status, redirects
    // included, unless it could not carry the error's text.
    ProviderGatewayError error = std::move(envelope).error();
    error.status = hosted_error_status(error.status);
    co_return render_provider_gateway_error(std::move(error));
  }

  // For example, provider "nvidia" and path "v1/chat/completions" go to the routing base plus
  // "connect/nvidia/v1/chat/completions", with the client's query kept.
  http::ClientRequest upstream = upstream_request(
      request,
      upstream_url(routing.routing_base, "connect/" + provider_name + "/" + path, request.query()),
      kForwardedHeaders, std::move(body));
  if (!add_secret_header(upstream, "authorization", "Bearer ", account->clone())) {
    co_return refuse(401, kAccountHeaderMessage);
  }
  // The envelope is checked as a header value before insertion; the replaced value that insert
  // returns is ignored.
  if (!http::is_field_value(envelope->view())) co_return refuse(502, kEnvelopeHeaderMessage);
  (void)insert_provider_envelope_header(upstream.headers, std::move(*envelope));

  // No total time limit applies, so a long streamed answer is not cut off.
  upstream.total_limit = http::kNoTotalLimit;
  http::HttpClient& client =
      routing.http_clients.client_for(co_await boost::asio::this_coro::executor);
  auto sent = co_await client.send(std::move(upstream));
  if (!sent) co_return refuse(502, kTransportMessage);
  // Only a 401 resets the session cache; that answer and every other status are still relayed
  // unchanged.
  if (sent->status() == 401)
    co_await routing.session_cache.reset_after_refusal(routing, account->view());
  *account = SecretString();
  co_return relay_response(std::move(*sent), std::move(*permit));
}

}  // namespace vlq
