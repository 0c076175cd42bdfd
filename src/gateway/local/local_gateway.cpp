/*
 * Serves a coding client's request against the single local model endpoint chosen in settings. The
 * first settings snapshot fixes the selection, whose client kind, with the path and method, picks
 * one route; then come local authentication, refusal of client-brought runtime or provider
 * credentials, a non-waiting permit and a bounded body read. Inference bodies must name the
 * selected model, a second snapshot supplies any saved runtime key, and the request goes once to
 * the normalised base URL with that key in the client kind's header, its answer relayed as it
 * streams.
 */
#include "gateway/local/local_gateway.hpp"

#include "gateway/common/gateway_error.hpp"
#include "gateway/common/relay.hpp"
#include "gateway/common/upstream_request.hpp"
#include "gateway/local/local_base_url.hpp"
#include "http/client/loop_clients.hpp"
#include "records/json_read.hpp"
#include "records/json_value.hpp"
#include "records/settings_validation.hpp"
#include "store/settings_store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <optional>

namespace vlq {

namespace {

constexpr std::string_view kNoLocalRouteMessage =
    "Configure a local model endpoint in VLQ Raduzud first";
constexpr std::string_view kUnsupportedPathMessage =
    "This local client API path or HTTP method is not supported";
constexpr std::string_view kLocalAuthMessage =
    "Use the connector's exported local client authentication";
constexpr std::string_view kRuntimeCredentialMessage =
    "Local runtime credentials are loaded only from this connector's OS vault";
constexpr std::string_view kProviderCredentialMessage =
    "Provider credentials are saved only in this connector's OS vault";
constexpr std::string_view kPermitsMessage =
    "The local connector is at its 32-request limit; wait for a current stream to finish";
constexpr std::string_view kBodyMessage = "Local client request exceeds 8 MiB or was interrupted";
constexpr std::string_view kInvalidJsonMessage =
    "Local inference requests must contain a valid JSON body naming the exact selected model";
constexpr std::string_view kModelMessage =
    "The request must name the exact model selected in VLQ Raduzud";
constexpr std::string_view kKeyOriginMessage =
    "The saved local runtime key belongs to a different endpoint";
constexpr std::string_view kKeyUnavailableMessage =
    "The local runtime key is unavailable in the OS vault; no fallback was used";
constexpr std::string_view kKeyHeaderMessage = "Saved local runtime key is not a valid HTTP header";
constexpr std::string_view kUpstreamMessage =
    "The selected local model endpoint did not respond; this connector did not retry or contact "
    "VLQ";

// A route is admitted only for the client kind currently selected; suffix is what is appended to
// the endpoint's base URL.
struct LocalRoute {
  ClientKind client;
  std::string_view path;
  std::string_view method;
  std::string_view suffix;
};

// Each client kind, path and method triple appears once, so at most one entry matches: a Hermes
// selection with "GET v1/models" maps to "models", while "POST v1/responses" under Hermes finds
// nothing and gets 404.
constexpr std::array<LocalRoute, 6> kRoutes = {{
    {ClientKind::claude_code, "claude/v1/messages", "POST", "messages"},
    {ClientKind::claude_code, "claude/v1/messages/count_tokens", "POST", "messages/count_tokens"},
    {ClientKind::codex_toml, "v1/models", "GET", "models"},
    {ClientKind::codex_toml, "v1/responses", "POST", "responses"},
    {ClientKind::hermes, "v1/models", "GET", "models"},
    {ClientKind::hermes, "v1/chat/completions", "POST", "chat/completions"},
}};

// Content and accept encodings are forwarded too, so a compressed body goes on as received.
constexpr std::array<std::string_view, 7> kForwardedHeaders = {
    "content-type",      "content-encoding", "accept",     "accept-encoding",
    "anthropic-version", "anthropic-beta",   "openai-beta"};

}  // namespace

http::Awaitable<http::Response> proxy_local_request(const LocalGateway& gateway, std::string path,
                                                    http::Request& request) {
  // Held for the whole request, so the selection, route, model and base URL stay those of one
  // moment even if settings change meanwhile.
  const auto first = snapshot_settings(gateway.store);
  if (!first->local_selection) co_return render_gateway_error(404, kNoLocalRouteMessage);
  const LocalSelection& selection = *first->local_selection;

  const LocalRoute* route = nullptr;
  for (const LocalRoute& r : kRoutes) {
    if (r.client == selection.client && r.path == path && r.method == request.method()) route = &r;
  }
  if (route == nullptr) co_return render_gateway_error(404, kUnsupportedPathMessage);

  // Authentication comes before the credential-header checks, and both before the permit, so these
  // refusals never use capacity.
  if (!has_local_client_auth(request.headers(), gateway.local_client_secret)) {
    co_return render_gateway_error(401, kLocalAuthMessage);
  }
  if (carries_any_header(request.headers(), RUNTIME_CREDENTIAL_HEADERS)) {
    co_return render_gateway_error(400, kRuntimeCredentialMessage);
  }
  if (carries_any_header(request.headers(), PROVIDER_CREDENTIAL_HEADERS)) {
    co_return render_gateway_error(400, kProviderCredentialMessage);
  }

  // try_take never waits; from here the permit is held through the body read, vault read and send,
  // and passes to the relayed body at the end.
  auto permit = gateway.permits.try_take();
  if (!permit) co_return render_gateway_error(429, kPermitsMessage);

  std::string body;
  auto read = co_await http::read_body(request.body(), body, gateway.limits.body);
  // Both an oversized body and one cut off mid-read answer 413.
  if (!read) co_return render_gateway_error(413, kBodyMessage);

  // Every POST route in the table other than "models" counts as inference, count_tokens included;
  // GET model listings skip the body check.
  const bool inference = route->method == "POST" && route->suffix != "models";
  if (inference) {
    auto model = scan_json_member(body, "model");
    if (!model) co_return render_gateway_error(400, kInvalidJsonMessage);
    // The body must be a JSON object whose "model" is a string exactly equal to the selected id:
    // {"model":"a"} with "b" selected gets 400, and a missing or numeric model does too.
    if (!model->is_object || !model->value || !model->value->is_string() ||
        model->value->as_string() != selection.model.id) {
      co_return render_gateway_error(400, kModelMessage);
    }
  }

  // The key binding comes from a second look at the settings; the route,
  // model and endpoint stay those of the first.
  std::optional<SecretString> key;
  const auto second = snapshot_settings(gateway.store);
  // With no saved key the request goes on without a credential header.
  if (second->local_api_key) {
    // The saved key is used only when its provider origin equals that of the first snapshot's base
    // URL, so a key saved for another endpoint is refused with 401.
    auto origin = canonical_provider_origin(selection.base_url);
    if (!origin || *origin != second->local_api_key->provider_origin) {
      co_return render_gateway_error(401, kKeyOriginMessage);
    }
    Binding binding = clone_binding(*second->local_api_key);
    auto resolved = co_await resolve_credential(gateway.vault, std::move(binding));
    if (!resolved) co_return render_gateway_error(401, kKeyUnavailableMessage);
    key = std::move(*resolved);
  }

  auto base = normalised_local_base(selection.base_url);
  if (!base) co_return render_gateway_error(502, kUpstreamMessage);
  http::ClientRequest upstream =
      upstream_request(request, upstream_url(*base, route->suffix, request.query()),
                       kForwardedHeaders, std::move(body));
  if (key) {
    // Claude Code selections send the key bare as x-api-key; the other kinds send it as an
    // Authorization bearer.
    const bool added =
        selection.client == ClientKind::claude_code
            ? add_secret_header(upstream, "x-api-key", "", std::move(*key))
            : add_secret_header(upstream, "authorization", "Bearer ", std::move(*key));
    // The moved-from optional is emptied so no key copy stays alive past this point.
    key.reset();
    if (!added) co_return render_gateway_error(400, kKeyHeaderMessage);
  }
  // This limit covers the whole upstream exchange, answer body included.
  upstream.total_limit = gateway.limits.upstream;

  http::HttpClient& client = gateway.clients.client_for(co_await boost::asio::this_coro::executor);
  auto sent = co_await client.send(std::move(upstream));
  // A failed send answers 502 and is not retried; the permit is not carried on.
  if (!sent) co_return render_gateway_error(502, kUpstreamMessage);
  // The permit moves into the relayed body and is given back when that body ends or breaks off.
  co_return relay_response(std::move(*sent), std::move(*permit));
}

}  // namespace vlq
