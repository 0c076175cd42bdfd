#pragma once
// The two request layers of the loopback server.
//
// guard_loopback_host admits a request only when its first "host" value is
// exactly "127.0.0.1:<port>" and its first "origin" value, when the header
// is present, is exactly "http://127.0.0.1:<port>"; otherwise it answers
// 403 at once, without the security headers. Every other answer that comes
// back through it (the page, the setup API and its 401s, the router's 404
// and 405, relayed gateway answers) gets the four security headers, each
// replacing any value of that name; a relayed body passes untouched.
//
// require_ui_token admits a request only when its first "x-vlq-ui-token"
// value equals the setup token, compared in constant time (lengths first);
// otherwise 401. A refused request's body is never read.
//
// Header values count only when every byte is visible ASCII or a tab; an
// unusable value is refused like a wrong one. Both layers run on the
// request's connection, take no lock and keep nothing between requests.

#include "http/request.hpp"
#include "http/response.hpp"
#include "server/router.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace vlq {

class SecretString;

inline constexpr std::string_view kForeignHostMessage =
    "This connector accepts its exact loopback host only";
inline constexpr std::string_view kCrossOriginMessage = "Cross-origin requests are not accepted";
inline constexpr std::string_view kSetupTokenMessage =
    "Open the current private setup link from this connector";
inline constexpr std::string_view kSetupTokenHeader = "x-vlq-ui-token";

struct SecurityHeader {
  std::string_view name;
  std::string_view value;
};

// In the order they are set.
inline constexpr std::array<SecurityHeader, 4> kSecurityHeaders = {{
    {"cache-control", "no-store"},
    {"x-content-type-options", "nosniff"},
    {"referrer-policy", "no-referrer"},
    {"content-security-policy",
     "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
     "connect-src 'self'; img-src 'none'; frame-ancestors 'none'; base-uri 'none'; "
     "form-action 'none'"},
}};
static_assert(kSecurityHeaders[3].value.size() == 170);

http::Awaitable<http::Response> guard_loopback_host(std::uint16_t port, http::Request& request,
                                                    Next next);

// `ui_token` must outlive the request.
http::Awaitable<http::Response> require_ui_token(const SecretString& ui_token,
                                                 http::Request& request, Next next);

}  // namespace vlq
