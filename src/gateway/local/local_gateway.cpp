#include "gateway/local/local_gateway.hpp"

#include "base/text.hpp"
#include "base/url.hpp"
#include "http/client/client.hpp"
#include "http/headers.hpp"
#include "http/syntax.hpp"
#include "records/json_read.hpp"
#include "records/json_value.hpp"
#include "records/settings_validation.hpp"
#include "server/api_error.hpp"
#include "server/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <optional>

namespace vlq {

namespace {

constexpr std::string_view kNoLocalRouteMessage = "Configure a local model endpoint in VLQ Raduzud first";
constexpr std::string_view kUnsupportedPathMessage = "This local client API path or HTTP method is not supported";
constexpr std::string_view kLocalAuthMessage = "Use the connector's exported local client authentication";
constexpr std::string_view kRuntimeCredentialMessage =
    "Local runtime credentials are loaded only from this connector's OS vault";
constexpr std::string_view kProviderCredentialMessage =
    "Provider credentials are saved only in this connector's OS vault";
constexpr std::string_view kPermitsMessage =
    "The local connector is at its 32-request limit; wait for a current stream to finish";
constexpr std::string_view kBodyMessage = "Local client request exceeds 8 MiB or was interrupted";
constexpr std::string_view kInvalidJsonMessage =
    "Local inference requests must contain a valid JSON body naming the exact selected model";
constexpr std::string_view kModelMessage = "The request must name the exact model selected in VLQ Raduzud";
constexpr std::string_view kKeyOriginMessage = "The saved local runtime key belongs to a different endpoint";
constexpr std::string_view kKeyUnavailableMessage =
    "The local runtime key is unavailable in the OS vault; no fallback was used";
constexpr std::string_view kKeyHeaderMessage = "Saved local runtime key is not a valid HTTP header";
constexpr std::string_view kUpstreamMessage =
    "The selected local model endpoint did not respond; this connector did not retry or contact VLQ";

constexpr std::string_view kListNoRouteMessage = "Configure a local model endpoint first";
constexpr std::string_view kListClaudeMessage =
    "Enter the exact model ID for an Anthropic Messages-compatible runtime; this API does not expose OpenAI model "
    "discovery";
constexpr std::string_view kListKeyMessage = "Local runtime key is unavailable in the OS vault";
constexpr std::string_view kListUnreachableMessage =
    "Could not reach the selected loopback model API; no inference was sent";
constexpr std::string_view kListStatusMessage = "Local model listing returned HTTP ";
constexpr std::string_view kListTooLargeMessage = "Local model listing exceeds 1 MiB";
constexpr std::string_view kListInterruptedMessage = "Local model listing response was interrupted";
constexpr std::string_view kListInvalidJsonMessage = "Local model listing is not valid JSON";

struct LocalRoute {
  ClientKind client;
  std::string_view path;
  std::string_view method;
  std::string_view suffix;
};

constexpr std::array<LocalRoute, 6> kRoutes = {{
    {ClientKind::claude_code, "claude/v1/messages", "POST", "messages"},
    {ClientKind::claude_code, "claude/v1/messages/count_tokens", "POST", "messages/count_tokens"},
    {ClientKind::codex_toml, "v1/models", "GET", "models"},
    {ClientKind::codex_toml, "v1/responses", "POST", "responses"},
    {ClientKind::hermes, "v1/models", "GET", "models"},
    {ClientKind::hermes, "v1/chat/completions", "POST", "chat/completions"},
}};

constexpr std::array<std::string_view, 7> kForwardedHeaders = {
    "content-type", "content-encoding", "accept", "accept-encoding", "anthropic-version", "anthropic-beta",
    "openai-beta"};
constexpr std::array<std::string_view, 2> kRuntimeCredentialHeaders = {"api-key", "x-api-key"};
constexpr std::array<std::string_view, 5> kProviderCredentialHeaders = {
    "x-provider-api-key", "x-nvidia-api-key", "x-tarvik-upstream-key", "x-nvidia-upstream-key",
    "x-vlq-provider-envelope"};
constexpr std::array<std::string_view, 9> kDroppedResponseHeaders = {
    "te",    "trailer", "upgrade", "connection", "keep-alive", "transfer-encoding", "proxy-authenticate",
    "proxy-authorization", "set-cookie"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

http::Response refuse(std::uint16_t status, std::string_view message) {
  return render_local_gateway_error(status, message);
}

// "Bearer " and exactly the local client secret, compared in constant time.
bool authenticated(const http::Request& request, const SecretString& secret) {
  auto value = http::first_text_value(request.headers(), "authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!value || value->size() < kScheme.size() || !value->starts_with(kScheme)) return false;
  return secret.equals(value->substr(kScheme.size()));
}

// The base URL as the URL parser normalises it. The selection rarely
// changes, so each thread keeps the last one it parsed.
std::optional<std::string> normalised_base(std::string_view base_url) {
  thread_local std::string last_raw;
  thread_local std::string last_href;
  if (last_raw.empty() || last_raw != base_url) {
    auto parsed = parse_url(base_url);
    if (!parsed) return std::nullopt;
    last_href = parsed->href();
    last_raw = base_url;
  }
  return last_href;
}

// The upstream URL from the base URL as the URL parser normalised it, so
// that the host that was checked (a loopback address) is the one contacted.
std::optional<std::string> upstream_url(std::string_view base_url, std::string_view suffix,
                                        std::optional<std::string_view> query) {
  auto normalised = normalised_base(base_url);
  if (!normalised) return std::nullopt;
  std::string url = std::move(*normalised);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += '/';
  url += suffix;
  if (query) {
    url += '?';
    url += *query;
  }
  return url;
}

// The relayed answer body: the upstream body and the request's permit,
// both let go of the moment the upstream body ends.
class LocalResponseStream final : public http::BodyStream {
 public:
  LocalResponseStream(http::ClientResponse upstream, GatewayPermits::Permit permit)
      : upstream_(std::move(upstream)), permit_(std::move(permit)) {}

  http::Awaitable<http::BodyChunk> next() override {
    if (!upstream_) co_return http::BodyChunk::finished();
    http::ClientChunk chunk = co_await upstream_->next();
    co_return relay(chunk);
  }

  std::optional<http::BodyChunk> ready() override {
    if (!upstream_) return http::BodyChunk::finished();
    auto chunk = upstream_->ready();
    if (!chunk) return std::nullopt;
    return relay(*chunk);
  }

 private:
  http::BodyChunk relay(const http::ClientChunk& chunk) {
    switch (chunk.kind) {
      case http::ClientChunk::Kind::data:
        return http::BodyChunk::data(chunk.bytes);
      case http::ClientChunk::Kind::end:
        upstream_.reset();
        permit_.release();
        return http::BodyChunk::finished();
      case http::ClientChunk::Kind::error:
        break;
    }
    return http::BodyChunk::failure();
  }

  std::optional<http::ClientResponse> upstream_;
  GatewayPermits::Permit permit_;
};

}  // namespace

http::Awaitable<http::Response> handle_local_gateway(std::shared_ptr<AppState> state, http::Request& request) {
  auto params = decode_path_params(request);
  if (!params) co_return render_path_rejection(params.error());
  std::string path = std::move(params->front());
  co_return co_await proxy_local_request(*state, std::move(path), request);
}

http::Awaitable<http::Response> proxy_local_request(AppState& state, std::string path, http::Request& request) {
  const auto first = snapshot_settings(*state.store);
  if (!first->local_selection) co_return refuse(404, kNoLocalRouteMessage);
  const LocalSelection& selection = *first->local_selection;

  const LocalRoute* route = nullptr;
  for (const LocalRoute& r : kRoutes) {
    if (r.client == selection.client && r.path == path && r.method == request.method()) route = &r;
  }
  if (route == nullptr) co_return refuse(404, kUnsupportedPathMessage);

  if (!authenticated(request, state.local_client_secret)) co_return refuse(401, kLocalAuthMessage);
  for (const auto field : request.headers()) {
    if (in(kRuntimeCredentialHeaders, field.name)) co_return refuse(400, kRuntimeCredentialMessage);
  }
  for (const auto field : request.headers()) {
    if (in(kProviderCredentialHeaders, field.name)) co_return refuse(400, kProviderCredentialMessage);
  }

  auto permit = state.routing->gateway_permits.try_take();
  if (!permit) co_return refuse(429, kPermitsMessage);

  std::string body;
  auto read = co_await http::read_body(request.body(), body, state.limits.local_body);
  if (!read) co_return refuse(413, kBodyMessage);

  const bool inference = route->method == "POST" && route->suffix != "models";
  if (inference) {
    auto model = scan_json_member(body, "model");
    if (!model) co_return refuse(400, kInvalidJsonMessage);
    if (!model->is_object || !model->value || !model->value->is_string() ||
        model->value->as_string() != selection.model.id) {
      co_return refuse(400, kModelMessage);
    }
  }

  // The key binding comes from a second look at the settings; the route,
  // model and endpoint stay those of the first.
  std::optional<SecretString> key;
  const auto second = snapshot_settings(*state.store);
  if (second->local_api_key) {
    auto origin = canonical_provider_origin(selection.base_url);
    if (!origin || *origin != second->local_api_key->provider_origin) co_return refuse(401, kKeyOriginMessage);
    Binding binding = clone_binding(*second->local_api_key);
    auto resolved = co_await resolve_credential(state.vault_access(), std::move(binding));
    if (!resolved) co_return refuse(401, kKeyUnavailableMessage);
    key = std::move(*resolved);
  }

  auto url = upstream_url(selection.base_url, route->suffix, request.query());
  if (!url) co_return refuse(502, kUpstreamMessage);

  http::ClientRequest upstream;
  upstream.method = std::string(request.method());
  upstream.url = std::move(*url);
  for (std::string_view name : kForwardedHeaders) {
    if (auto value = request.headers().first(name)) {
      upstream.headers.push_back({std::string(name), SecretString(*value), false});
    }
  }
  if (key) {
    // A key usable as a header value: no control byte but tab, no DEL.
    if (!http::is_field_value(key->view())) co_return refuse(400, kKeyHeaderMessage);
    if (selection.client == ClientKind::claude_code) {
      upstream.headers.push_back({"x-api-key", std::move(*key), true});
    } else {
      SecretString bearer("Bearer ");
      bearer.append(key->view());
      upstream.headers.push_back({"authorization", std::move(bearer), true});
    }
    key.reset();
  }
  upstream.body = http::ClientRequestBody::bytes(std::move(body));
  upstream.total_limit = state.limits.local_upstream;

  http::HttpClient& client = state.routing->http_clients.client_for(co_await boost::asio::this_coro::executor);
  auto sent = co_await client.send(std::move(upstream));
  if (!sent) co_return refuse(502, kUpstreamMessage);

  http::Response response;
  response.status = sent->status();
  for (const http::ResponseHeader& h : sent->headers()) {
    if (!in(kDroppedResponseHeaders, to_ascii_lower(h.name))) response.headers.add(h.name, h.value);
  }
  response.body = http::ResponseBody::stream(std::make_unique<LocalResponseStream>(std::move(*sent), std::move(*permit)));
  co_return response;
}

namespace {

// The ids of a model listing: "data" when it is an array, else "models";
// from each object its string "id", or without "id" its string "name".
JsonValue listed_model_ids(const JsonValue& listing) {
  JsonValue ids = JsonValue::empty_array();
  const JsonValue* list = nullptr;
  if (listing.is_object()) {
    if (const JsonValue* data = listing.find("data"); data && data->is_array()) {
      list = data;
    } else if (const JsonValue* models = listing.find("models"); models && models->is_array()) {
      list = models;
    }
  }
  if (list == nullptr) return ids;
  for (const JsonValue& element : list->items()) {
    if (!element.is_object()) continue;
    const JsonValue* id = element.find("id");
    const JsonValue* chosen = id != nullptr ? id : element.find("name");
    if (chosen != nullptr && chosen->is_string()) ids.push_back(*chosen);
  }
  return ids;
}

http::Response list_error(std::uint16_t status, std::string_view message) {
  return render_api_error(ApiError{std::string(message), status});
}

}  // namespace

http::Awaitable<http::Response> list_local_models(AppState& state) {
  const auto settings = snapshot_settings(*state.store);
  if (!settings->local_selection) co_return list_error(404, kListNoRouteMessage);
  const LocalSelection& selection = *settings->local_selection;
  if (selection.client == ClientKind::claude_code) co_return list_error(400, kListClaudeMessage);

  http::ClientRequest request;
  request.method = "GET";
  if (settings->local_api_key) {
    Binding binding = clone_binding(*settings->local_api_key);
    auto key = co_await resolve_credential(state.vault_access(), std::move(binding));
    if (!key) co_return list_error(401, kListKeyMessage);
    SecretString bearer("Bearer ");
    bearer.append(key->view());
    request.headers.push_back({"authorization", std::move(bearer), true});
  }
  auto url = upstream_url(selection.base_url, "models", std::nullopt);
  if (!url) co_return list_error(502, kListUnreachableMessage);
  request.url = std::move(*url);
  request.total_limit = state.limits.model_listing;

  http::HttpClient& client = state.routing->http_clients.client_for(co_await boost::asio::this_coro::executor);
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return list_error(502, kListUnreachableMessage);
  if (sent->status() < 200 || sent->status() > 299) {
    co_return list_error(502, std::string(kListStatusMessage) + std::to_string(sent->status()));
  }
  std::string body;
  for (;;) {
    http::ClientChunk chunk = co_await sent->next();
    if (chunk.kind == http::ClientChunk::Kind::end) break;
    if (chunk.kind == http::ClientChunk::Kind::error) co_return list_error(502, kListInterruptedMessage);
    if (body.size() + chunk.bytes.size() > state.limits.model_listing_body) {
      co_return list_error(502, kListTooLargeMessage);
    }
    body.append(chunk.bytes);
  }
  auto listing = parse_json_value(body);
  if (!listing) co_return list_error(502, kListInvalidJsonMessage);
  JsonValue ids = listed_model_ids(*listing);
  JsonValue answer;
  answer.set("count", JsonValue::non_negative(ids.size()));
  answer.set("models", std::move(ids));
  co_return json_response(answer);
}

}  // namespace vlq
