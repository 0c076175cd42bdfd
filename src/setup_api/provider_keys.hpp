#pragma once
// The setup API's routes for the hosted providers' API keys:
//
//   POST /api/provider-key         save_provider_key    {"ok","warning"}
//   POST /api/provider-key/remove  remove_provider_key  {"ok"}
//
// A key goes into a new vault entry and its reference into the settings
// (save_provider_credential); a removal deletes the entry first and the
// reference after it (remove_credential), then empties the hosted session
// cache, so that no envelope sealed with the removed key is used again.
// Every failure is answered 400 as {"error": message}; no answer repeats
// the key. Handlers run on the connection's executor, vault work on the
// blocking pool.

#include "http/request.hpp"
#include "http/response.hpp"
#include "store/vault_tasks.hpp"

namespace vlq {

class Store;
struct RoutingClient;

http::Awaitable<http::Response> save_provider_key(Store& store, VaultAccess vault,
                                                  http::Request& request);
http::Awaitable<http::Response> remove_provider_key(Store& store, VaultAccess vault,
                                                    RoutingClient& routing, http::Request& request);

}  // namespace vlq
