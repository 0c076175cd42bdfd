/*
 * Two request layers for the loopback server. guard_loopback_host builds the exact host and origin
 * expected for the port, answers a mismatch with a 403 before the chain runs, and sets the
 * security headers on whatever the chain returns. require_ui_token answers 401 unless the
 * setup-token header matches, and only then calls the chain.
 */
#include "server/loopback_guard.hpp"

#include "base/secret_string.hpp"
#include "http/headers.hpp"
#include "server/api_error.hpp"

#include <charconv>

namespace vlq {

http::Awaitable<http::Response> guard_loopback_host(std::uint16_t port, http::Request& request,
                                                    Next next) {
  // "http://127.0.0.1:<port>"; the host text is the same without the scheme.
  constexpr std::string_view kOriginPrefix = "http://127.0.0.1:";
  // Room for the 17-byte prefix plus at most five digits of a 16-bit port, so to_chars has enough
  // space.
  char origin_text[32];
  kOriginPrefix.copy(origin_text, kOriginPrefix.size());
  const auto end =
      std::to_chars(origin_text + kOriginPrefix.size(), std::end(origin_text), port).ptr;
  const std::string_view expected_origin(origin_text, static_cast<std::size_t>(end - origin_text));
  const std::string_view expected_host = expected_origin.substr(std::string_view("http://").size());

  // The header field decides, not the authority of the request target.
  const auto host = http::first_text_value(request.headers(), "host");
  if (!host || *host != expected_host) {
    co_return json_error_response(403, kForeignHostMessage);
  }
  // An absent origin passes; a present one with no usable first value is refused like a wrong one.
  if (request.headers().contains("origin")) {
    const auto origin = http::first_text_value(request.headers(), "origin");
    if (!origin || *origin != expected_origin) {
      co_return json_error_response(403, kCrossOriginMessage);
    }
  }
  http::Response response = co_await next(request);
  for (const auto& header : kSecurityHeaders) response.headers.set(header.name, header.value);
  co_return response;
}

http::Awaitable<http::Response> require_ui_token(const SecretString& ui_token,
                                                 http::Request& request, Next next) {
  const auto token = http::first_text_value(request.headers(), kSetupTokenHeader);
  // An empty value never matches, even against an empty token.
  if (!token || token->empty() || !ui_token.equals(*token)) {
    co_return json_error_response(401, kSetupTokenMessage);
  }
  co_return co_await next(request);
}

}  // namespace vlq
