#pragma once
// The health route: tells a probe that a connector of this version listens.

#include "http/response.hpp"

#include <string_view>

namespace vlq {

inline constexpr std::string_view kHealthServiceName = "vlq-connector";

// 200 with {"ok":true,"service":"vlq-connector","version":"<version>"} as
// compact JSON, members in that order. Reads nothing; cannot fail.
http::Response report_health();

}  // namespace vlq
