/*
 * Builds replies shared by the setup handlers: the fixed success objects, a handler's Result
 * turned into an HTTP answer, and a failed hosted exchange turned into an Error.
 */
#include "setup_api/replies.hpp"

#include "hosted/gateway_error.hpp"
#include "server/api_error.hpp"

namespace vlq {

JsonValue ok_reply() {
  JsonValue reply;
  reply.set("ok", JsonValue::boolean(true));
  return reply;
}

JsonValue save_reply(const std::optional<std::string>& warning) {
  JsonValue reply = ok_reply();
  reply.set("warning", warning ? JsonValue::string(*warning) : JsonValue());
  return reply;
}

http::Response answer(const Result<JsonValue>& result) {
  if (!result) return render_api_error(result.error());
  return json_response(*result);
}

Error hosted_failure(const ProviderGatewayError& error) {
  // Only the message and the mapped status are kept from the gateway error.
  return Error::of(error.message, hosted_error_status(error.status));
}

}  // namespace vlq
