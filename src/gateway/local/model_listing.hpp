#pragma once
// GET /api/local/models: the model ids that the selected local model server
// lists, as {"count": n, "models": [ids]}, for the setup page. Under a time
// limit and a size limit; no inference is sent, nothing is saved, no gateway
// permit is taken. Failures are {"error": message} with their status.

#include "gateway/local/local_limits.hpp"
#include "http/response.hpp"
#include "store/vault_tasks.hpp"

namespace vlq {

class Store;
namespace http {
class LoopClients;
}

// What the listing uses of the running connector; what it refers to
// outlives every request, and the context itself is taken by value.
struct LocalModelListing {
  const Store& store;
  VaultAccess vault;
  const http::LoopClients& clients;
  const LocalLimits& limits;
};

http::Awaitable<http::Response> list_local_models(LocalModelListing listing);

}  // namespace vlq
