/*
 * Sends the plain requests to the hosted service: the account session fetch and its revocation,
 * both with a bearer credential, and the model-profile refresh, which carries none. Each goes
 * through send_to_service, which picks the HTTP client of the awaiting coroutine's executor.
 * Failures become fixed-text ProviderGatewayErrors with status 502. The exception is a session
 * refusal, which keeps the service's own status and retry-after value.
 */
#include "hosted/transport.hpp"

#include "base/build_info.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "hosted/envelope.hpp"
#include "hosted/routing_client.hpp"
#include "http/client/read_body.hpp"
#include "http/syntax.hpp"
#include "records/import_document.hpp"
#include "records/json_read.hpp"
#include "records/json_value.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace vlq {

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

ProviderGatewayError gateway_error(std::string_view message, std::uint16_t status = 502) {
  return ProviderGatewayError{message, std::nullopt, status};
}

bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

// The first "retry-after" field of the answer, when its value is text.
std::optional<std::string> first_retry_after(const http::ClientResponse& response) {
  for (const http::ResponseHeader& header : response.headers()) {
    if (!iequals(header.name, "retry-after")) continue;
    if (!http::is_text_value(header.value)) return std::nullopt;
    return std::string(header.value);
  }
  return std::nullopt;
}

}  // namespace

http::ClientHeader bearer_authorization(std::string_view token) {
  // For example, the token "abc" yields the value "Bearer abc". The final true marks the field as
  // sensitive.
  SecretString bearer;
  bearer.reserve(kBearerPrefix.size() + token.size());
  bearer.append(kBearerPrefix);
  bearer.append(token);
  return http::ClientHeader{"authorization", std::move(bearer), true};
}

Task<Result<http::ClientResponse, http::ClientFailure>> send_to_service(
    const RoutingClient& routing, http::ClientRequest request) {
  // The client is chosen by the executor the coroutine is running on at this point, so requests
  // from different event loops use different clients.
  http::HttpClient& client =
      routing.http_clients.client_for(co_await boost::asio::this_coro::executor);
  co_return co_await client.send(std::move(request));
}

namespace {

// A request to the account-session path with the credential as bearer token.
http::ClientRequest account_session_request(const RoutingClient& routing, std::string method,
                                            std::string_view credential,
                                            std::chrono::milliseconds limit) {
  http::ClientRequest request;
  request.method = std::move(method);
  request.url = routing.routing_base + std::string(kSessionPath);
  request.headers.push_back(bearer_authorization(credential));
  // The limit covers the whole exchange, from connection start until the body has been read. Each
  // caller passes the limit that belongs to its own exchange.
  request.total_limit = limit;
  return request;
}

}  // namespace

Task<Result<Session, ProviderGatewayError>> fetch_account_session(const RoutingClient& routing,
                                                                  std::string_view credential) {
  auto sent = co_await send_to_service(
      routing, account_session_request(routing, "GET", credential, routing.limits.session_time));
  // A send failure means no answer arrived, and it always becomes the 502 "unreachable" error.
  if (!sent) co_return gateway_error(kSessionUnreachableMessage);
  // A non-2xx status is passed on exactly as received, for example 401 or 429, together with the
  // first retry-after value.
  if (!is_success(sent->status())) {
    co_return ProviderGatewayError{kSessionRejectedMessage, first_retry_after(*sent),
                                   sent->status()};
  }
  // The body is read up to session_body bytes (65536 by default). too_large and broken each get
  // their own message, and any other outcome goes on to parsing.
  const http::GatheredBody body = co_await http::gather_body(*sent, routing.limits.session_body);
  if (body.outcome == http::GatheredBody::Outcome::too_large)
    co_return gateway_error(kSessionTooLargeMessage);
  if (body.outcome == http::GatheredBody::Outcome::broken)
    co_return gateway_error(kSessionInterruptedMessage);

  auto session = read_session(body.bytes);
  if (!session) co_return gateway_error(kSessionContractMessage);
  // A well-formed session that fails the account, audience, lifetime or envelope-key check is
  // reported with one message, distinct from a parse failure.
  if (!check_account_session(*session, credential))
    co_return gateway_error(kSessionCheckFailedMessage);
  co_return std::move(*session);
}

Task<std::optional<std::uint16_t>> revoke_account_session(const RoutingClient& routing,
                                                          std::string_view credential) {
  auto sent = co_await send_to_service(
      routing,
      account_session_request(routing, "DELETE", credential, routing.limits.revocation_time));
  // Nothing is returned only when no answer head arrived. Any status, success or not, goes back to
  // the caller to judge.
  if (!sent) co_return std::nullopt;
  // The answer is dropped here, its body unread.
  co_return sent->status();
}

std::string model_profile_query(const Selection& saved) {
  // The order of the parameters is fixed, and each value is form-urlencoded, so a "&" or "="
  // inside a model id cannot split the query.
  std::string query = "client=";
  append_form_urlencoded(query, client_kind_name(saved.client));
  query += "&mode=";
  append_form_urlencoded(query, client_mode_name(saved.mode));
  query += "&model=";
  append_form_urlencoded(query, saved.model.id);
  query += "&provider=";
  append_form_urlencoded(query, hosted_provider_name(saved.provider));
  return query;
}

namespace {

// The Selection of a profile answer, or nothing when the answer is not one
// this connector accepts for `saved`.
std::optional<Selection> profile_selection(std::string_view body, const Selection& saved) {
  auto parsed = parse_json_value(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  JsonValue* member = parsed->find("connection_document");
  if (member == nullptr) return std::nullopt;
  auto document = import_document_from_value(std::move(*member));
  // A document flagged private_bootstrap is refused, as is any document that fails validation.
  if (!document || document->private_bootstrap) return std::nullopt;
  auto current = validate_import_document(*document);
  if (!current) return std::nullopt;
  // The answer must describe the same provider, model id, client and mode as the saved selection.
  // A different one is refused rather than replacing it.
  if (current->provider != saved.provider || current->model.id != saved.model.id ||
      current->client != saved.client || current->mode != saved.mode) {
    return std::nullopt;
  }
  return std::move(*current);
}

}  // namespace

Task<Result<Selection, ProviderGatewayError>> refresh_model_profile(const RoutingClient& routing,
                                                                    const Selection& saved) {
  // The same 502 error is returned for every failure below, so the caller cannot tell which step
  // failed.
  const ProviderGatewayError failure = gateway_error(kProfileMessage);
  http::ClientRequest request;
  request.method = "GET";
  request.url =
      routing.routing_base + std::string(kModelProfilePath) + "?" + model_profile_query(saved);
  request.total_limit = routing.limits.profile_time;

  auto sent = co_await send_to_service(routing, std::move(request));
  if (!sent || !is_success(sent->status())) co_return failure;
  const http::GatheredBody body = co_await http::gather_body(*sent, routing.limits.profile_body);
  // Any outcome other than complete counts as a failure, including a body larger than
  // profile_body.
  if (body.outcome != http::GatheredBody::Outcome::complete) co_return failure;
  auto current = profile_selection(body.bytes, saved);
  if (!current) co_return failure;
  co_return std::move(*current);
}

}  // namespace vlq
