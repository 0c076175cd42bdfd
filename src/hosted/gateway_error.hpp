#pragma once
// ProviderGatewayError: the error of the provider gateway and of the
// exchanges with the hosted service (account session, model profile). It
// differs from an ApiError only in that it may carry a "retry-after" value
// passed on from the service, which the answer then repeats.
//
// Result<T, ProviderGatewayError> is the result type of those exchanges.
// Rendering cannot fail; it is pure and runs on any thread.

#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlq {

namespace http {
struct Response;
}

struct ProviderGatewayError {
  std::string_view message;  // always one of the program's fixed texts (static storage)
  std::optional<std::string>
      retry_after;  // copied verbatim from the service's answer; never parsed
  std::uint16_t status = 502;
};

// The status an error answer gives for a status with which the hosted
// service refused an exchange: its own from 300 to 599, redirects included
// (the client follows none, so a redirect ends the exchange like any other
// refusal), else 502. Those left could not carry the error's text: a 304
// and a 1xx have no body, and a number past 599 is no HTTP status.
std::uint16_t hosted_error_status(std::uint16_t service_status) noexcept;

// Called by Result::value() on an error; only a programming error gets here.
[[noreturn]] void throw_exception_from_error(const ProviderGatewayError& error,
                                             const boost::source_location& loc);

// The status, the JSON object {"error": message} in compact JSON with its
// content type and, when the error carries one, "retry-after" with the
// service's value byte for byte. No other header.
http::Response render_provider_gateway_error(ProviderGatewayError error);

}  // namespace vlq
