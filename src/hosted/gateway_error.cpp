/*
 * Turns a ProviderGatewayError into its HTTP answer, and maps a status with which the hosted
 * service refused an exchange onto one that an error answer can carry.
 */
#include "hosted/gateway_error.hpp"

#include "http/response.hpp"
#include "server/api_error.hpp"

#include <stdexcept>

namespace vlq {

void throw_exception_from_error(const ProviderGatewayError& error, const boost::source_location&) {
  throw std::logic_error("value() called on a provider gateway error: " +
                         std::string(error.message));
}

http::Response render_provider_gateway_error(ProviderGatewayError error) {
  http::Response response = json_error_response(error.status, error.message);
  if (error.retry_after) response.headers.set("retry-after", *error.retry_after);
  return response;
}

std::uint16_t hosted_error_status(std::uint16_t service_status) noexcept {
  // For example, 301 and 503 stay as they are, while 200, 304 and 600 all become 502.
  if (service_status < 300 || service_status > 599 || service_status == 304) return 502;
  return service_status;
}

}  // namespace vlq
