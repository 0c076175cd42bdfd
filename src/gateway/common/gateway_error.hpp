#pragma once
// A gateway's own refusal or failure as its answer, the one place where the
// gateways render them: the status and the JSON object {"error": message}.
// The message is one fixed sentence: never a request body, a key or
// upstream text.

#include "http/response.hpp"

#include <cstdint>
#include <string_view>

namespace vlq {

http::Response render_gateway_error(std::uint16_t status, std::string_view message);

}  // namespace vlq
