#pragma once
// The steps every gateway takes before it sends a client's request on:
// authenticating the coding client, refusing credentials the client brings
// along, and building the upstream request from the client's with only the
// headers the gateway forwards and the credential it adds itself.
//
// Pure apart from the secrets they are handed; any thread.

#include "base/secret_string.hpp"
#include "http/client/client.hpp"
#include "http/request.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vlq {

// Request headers that would carry a key a client must not bring along:
// runtime keys (of a local model server) and provider keys or envelopes.
// Their presence alone refuses a request, whatever the value.
inline constexpr std::array<std::string_view, 2> RUNTIME_CREDENTIAL_HEADERS = {"api-key",
                                                                               "x-api-key"};
inline constexpr std::array<std::string_view, 5> PROVIDER_CREDENTIAL_HEADERS = {
    "x-provider-api-key", "x-nvidia-api-key", "x-tarvik-upstream-key", "x-nvidia-upstream-key",
    "x-vlq-provider-envelope"};

// True when a header of one of `names` (lower case) is present, whatever its
// value, an empty one included.
bool carries_any_header(const http::Headers& headers, std::span<const std::string_view> names);

// The coding client's authentication: the first "authorization" value is
// usable text, "Bearer " (exactly so) and the local client secret, compared
// in constant time.
bool has_local_client_auth(const http::Headers& headers, const SecretString& local_client_secret);

// `base` without its trailing slashes, "/" and `suffix`, then "?" and the
// client's query exactly as received when its target had one (an empty one
// included).
std::string upstream_url(std::string_view base, std::string_view suffix,
                         std::optional<std::string_view> query);

// The upstream request: the client's method, `url`, the first value of each
// header of `forwarded` that the client sent, in that order, and `body`.
// Nothing else of the client's request goes on.
http::ClientRequest upstream_request(const http::Request& request, std::string url,
                                     std::span<const std::string_view> forwarded, std::string body);

// Adds a credential header: `name` with `prefix` and the secret, marked
// sensitive. False, and nothing added, when the value would hold a control
// byte other than tab or a DEL. The secret is wiped either way.
bool add_secret_header(http::ClientRequest& request, std::string_view name, std::string_view prefix,
                       SecretString secret);

}  // namespace vlq
