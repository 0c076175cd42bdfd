#pragma once
// The local gateway and the local model listing.
//
// proxy_local_request serves /local/{*path}: it admits only the two API
// paths of the client kind chosen for the local route, authenticates the
// client with the connector's local client secret (constant time), refuses
// any credential the client brings along, takes a gateway permit without
// waiting, reads the body (at most 8 MiB) and checks that it names the
// selected model, adds the runtime key from the vault when one is saved,
// sends the request once to the loopback model server and relays the
// answer as it streams in. Every refusal is {"error": message} with its
// status; nothing is retried.
//
// list_local_models serves GET /api/local/models: the selected server's
// model ids, under a 20 s limit and a 1 MiB answer limit.

#include "app/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vlq {

inline constexpr std::size_t LOCAL_BODY_LIMIT = 8 * 1024 * 1024;
inline constexpr std::size_t LOCAL_MODEL_LISTING_LIMIT = 1024 * 1024;

// The route adapter: extracts the path capture and awaits the gateway.
http::Awaitable<http::Response> handle_local_gateway(std::shared_ptr<AppState> state, http::Request& request);

http::Awaitable<http::Response> proxy_local_request(AppState& state, std::string path, http::Request& request);

http::Awaitable<http::Response> list_local_models(AppState& state);

}  // namespace vlq
