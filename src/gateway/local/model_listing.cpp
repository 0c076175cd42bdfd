/*
 * Answers the setup page's request for the model ids the selected local model server lists. It
 * reads one settings snapshot, refuses early when no local route is chosen or the chosen client
 * kind has no model discovery, and adds the saved runtime key from the vault as a bearer token. It
 * then sends one GET to the normalised base URL plus "models" under the listing time limit. The
 * answer must be 2xx, fit the listing size limit and parse as JSON. Its ids are then extracted and
 * returned as {"count": n, "models": [...]}.
 */
#include "gateway/local/model_listing.hpp"

#include "gateway/common/upstream_request.hpp"
#include "gateway/local/local_base_url.hpp"
#include "http/client/loop_clients.hpp"
#include "http/client/read_body.hpp"
#include "records/json_read.hpp"
#include "records/json_value.hpp"
#include "server/api_error.hpp"
#include "store/settings_store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <string>

namespace vlq {

namespace {

constexpr std::string_view kListNoRouteMessage = "Configure a local model endpoint first";
constexpr std::string_view kListClaudeMessage =
    "Enter the exact model ID for an Anthropic Messages-compatible runtime; this API does not "
    "expose OpenAI model "
    "discovery";
constexpr std::string_view kListKeyMessage = "Local runtime key is unavailable in the OS vault";
constexpr std::string_view kListUnreachableMessage =
    "Could not reach the selected loopback model API; no inference was sent";
constexpr std::string_view kListStatusMessage = "Local model listing returned HTTP ";
constexpr std::string_view kListTooLargeMessage = "Local model listing exceeds 1 MiB";
constexpr std::string_view kListInterruptedMessage = "Local model listing response was interrupted";
constexpr std::string_view kListInvalidJsonMessage = "Local model listing is not valid JSON";

// The ids of a model listing: "data" when it is an array, else "models";
// from each object its string "id", or without "id" its string "name".
JsonValue listed_model_ids(const JsonValue& listing) {
  // An answer with no usable list still succeeds, as count 0 with an empty array, rather than an
  // error.
  JsonValue ids = JsonValue::empty_array();
  const JsonValue* list = nullptr;
  if (listing.is_object()) {
    // "data" wins only when it is an array; a "data" object or string lets an array "models" be
    // used instead.
    if (const JsonValue* data = listing.find("data"); data && data->is_array()) {
      list = data;
    } else if (const JsonValue* models = listing.find("models"); models && models->is_array()) {
      list = models;
    }
  }
  if (list == nullptr) return ids;
  for (const JsonValue& element : list->items()) {
    if (!element.is_object()) continue;
    // A present "id" blocks the "name" fallback even when it is not a string:
    // [{"id":"a"},{"name":"b"},{"id":5,"name":"c"}] gives ["a","b"].
    const JsonValue* id = element.find("id");
    const JsonValue* chosen = id != nullptr ? id : element.find("name");
    if (chosen != nullptr && chosen->is_string()) ids.push_back(*chosen);
  }
  return ids;
}

}  // namespace

http::Awaitable<http::Response> list_local_models(LocalModelListing listing) {
  const auto settings = snapshot_settings(listing.store);
  // Each refusal before the send happens without any network request, so no inference can have
  // been sent.
  if (!settings->local_selection) co_return json_error_response(404, kListNoRouteMessage);
  const LocalSelection& selection = *settings->local_selection;
  if (selection.client == ClientKind::claude_code)
    co_return json_error_response(400, kListClaudeMessage);

  http::ClientRequest request;
  request.method = "GET";
  // Without a saved key the request goes out with no authorization header at all.
  if (settings->local_api_key) {
    Binding binding = clone_binding(*settings->local_api_key);
    auto key = co_await resolve_credential(listing.vault, std::move(binding));
    if (!key) co_return json_error_response(401, kListKeyMessage);
    // A key that cannot be carried as a header is reported as the same 502 as an unreachable
    // server, not as a vault failure.
    if (!add_secret_header(request, "authorization", "Bearer ", std::move(*key))) {
      co_return json_error_response(502, kListUnreachableMessage);
    }
  }
  auto base = normalised_local_base(selection.base_url);
  if (!base) co_return json_error_response(502, kListUnreachableMessage);
  // No query is forwarded; the path is always the base plus "models".
  request.url = upstream_url(*base, "models", std::nullopt);
  request.total_limit = listing.limits.listing;

  // The shared client belongs to the event loop running this coroutine.
  http::HttpClient& client = listing.clients.client_for(co_await boost::asio::this_coro::executor);
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return json_error_response(502, kListUnreachableMessage);
  // A non-2xx status ends the exchange before the body is read; a 404 becomes 502 with
  // "...returned HTTP 404".
  if (sent->status() < 200 || sent->status() > 299) {
    co_return json_error_response(502,
                                  std::string(kListStatusMessage) + std::to_string(sent->status()));
  }
  // An interrupted body is checked before an oversized one, so each gets its own message.
  const http::GatheredBody body = co_await http::gather_body(*sent, listing.limits.listing_body);
  if (body.outcome == http::GatheredBody::Outcome::broken)
    co_return json_error_response(502, kListInterruptedMessage);
  if (body.outcome == http::GatheredBody::Outcome::too_large)
    co_return json_error_response(502, kListTooLargeMessage);
  auto parsed = parse_json_value(body.bytes);
  if (!parsed) co_return json_error_response(502, kListInvalidJsonMessage);
  JsonValue ids = listed_model_ids(*parsed);
  JsonValue answer;
  answer.set("count", JsonValue::non_negative(ids.size()));
  answer.set("models", std::move(ids));
  co_return json_response(answer);
}

}  // namespace vlq
