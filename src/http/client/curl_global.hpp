#pragma once
// Process-wide libcurl set-up for the HTTP client. Internal to src/http.

#include <optional>
#include <string>
#include <string_view>

namespace vlq::http::detail {

// Initialises libcurl once per process (later calls give the first
// outcome). Every block libcurl frees is wiped first, so the request heads
// it composes from secret header values do not linger in freed memory.
// False when libcurl could not start.
bool curl_global_setup() noexcept;

// The environment variable `name` as libcurl reads it: from the system's
// environment, which on Windows is not the C library's copy. None when it
// is not set. Needs curl_global_setup.
std::optional<std::string> curl_environment(const char* name);

}  // namespace vlq::http::detail
