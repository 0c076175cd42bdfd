#include "hosted/community_session.hpp"

#include "hosted/gateway_error.hpp"
#include "hosted/routing_client.hpp"
#include "hosted/transport.hpp"
#include "http/client/read_body.hpp"
#include "records/community_document.hpp"
#include "records/json_read.hpp"
#include "records/json_value.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>

namespace vlq {

namespace {

bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

http::ClientRequest session_request(const RoutingClient& routing, std::string_view method,
                                    std::string_view token, std::chrono::milliseconds limit) {
  http::ClientRequest request;
  request.method = std::string(method);
  request.url = routing.routing_base + std::string(kCommunitySessionPath);
  request.headers.push_back(bearer_authorization(token));
  request.total_limit = limit;
  return request;
}

// The message of a refusal: the string at error.message when the answer
// holds one (an empty one too), else the fixed text.
std::string refusal_message(const JsonValue& document) {
  if (document.is_object()) {
    const JsonValue* error = document.find("error");
    if (error != nullptr && error->is_object()) {
      const JsonValue* message = error->find("message");
      if (message != nullptr && message->is_string()) return std::string(message->as_string());
    }
  }
  return std::string(kCommunityDeclinedMessage);
}

}  // namespace

Task<Result<community::Session>> refresh_community_session(const RoutingClient& routing,
                                                           std::string_view token,
                                                           const community::Selection& expected) {
  auto sent = co_await send_to_service(
      routing, session_request(routing, "GET", token, routing.limits.community_session_time));
  if (!sent) co_return Error::of(kCommunitySessionUnreachableMessage, 400);

  const http::GatheredBody body =
      co_await http::gather_body(*sent, routing.limits.community_session_body);
  if (body.outcome == http::GatheredBody::Outcome::too_large)
    co_return Error::of(kCommunityMetadataTooLargeMessage, 400);
  if (body.outcome == http::GatheredBody::Outcome::broken)
    co_return Error::of(kCommunityInterruptedMessage, 400);

  // The body must be JSON before its status counts, so a refusal that is
  // not JSON (an HTML error page) fails here with 400.
  auto document = parse_json_value(body.bytes);
  if (!document) co_return Error::of(kCommunityMetadataNotJsonMessage, 400);
  // A refusal keeps the service's status, a redirect (never followed)
  // included, unless that status could not carry the error's text to the
  // setup page or a coding client (hosted_error_status): then 502.
  if (!is_success(sent->status())) {
    co_return Error(refusal_message(*document), hosted_error_status(sent->status()));
  }

  auto session = community_session_from_value(std::move(*document));
  if (!session) co_return Error::of(kCommunitySessionInvalidMessage, 400);
  if (auto bound = check_community_session_binding(*session, token, expected); !bound)
    co_return Error(std::move(bound.error().message), 400);
  co_return std::move(*session);
}

Task<CommunityRevocation> revoke_community_session(const RoutingClient& routing,
                                                   std::string_view token) {
  auto sent = co_await send_to_service(
      routing, session_request(routing, "DELETE", token, routing.limits.community_revoke_time));
  if (!sent) co_return CommunityRevocation::unconfirmed;
  const std::uint16_t status = sent->status();
  co_return is_success(status) || status == 401 ? CommunityRevocation::confirmed
                                                : CommunityRevocation::refused;
}

}  // namespace vlq
