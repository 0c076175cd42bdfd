/*
 * Renders every gateway refusal through the shared JSON error response, so all gateways answer
 * alike.
 */
#include "gateway/common/gateway_error.hpp"

#include "server/api_error.hpp"

namespace vlq {

http::Response render_gateway_error(std::uint16_t status, std::string_view message) {
  return json_error_response(status, message);
}

}  // namespace vlq
