#pragma once
// AppState: the one shared state of a running connector, built once at
// start-up and shared through a shared_ptr by every layer, handler and
// gateway for the life of the process. Its fields do not change after
// construction; what must change lives behind its own synchronisation (the
// store's lock, the session cache's lock, the permits' counter). The
// pointers are set by start-up; tests leave what they do not need empty.

#include "base/secret_string.hpp"
#include "http/client/loop_clients.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/permits.hpp"
#include "store/settings_store.hpp"
#include "store/vault_tasks.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vlq {

class VaultBackend;

// Where and how hosted traffic goes, and the gateways' shared limits.
struct RoutingClient {
  RoutingClient(std::string base, bool test, const boost::asio::any_io_executor& executor)
      : routing_base(std::move(base)), test_gateway(test), session_cache(executor) {}

  std::string routing_base;  // SERVICE_BASE_URL, or the explicit loopback test gateway
  bool test_gateway = false;
  http::LoopClients http_clients;  // one per event loop
  GatewayPermits gateway_permits{GATEWAY_PERMITS};
  AsyncMutex session_cache;  // guards the hosted session and envelope cache
};

// The gateways' limits; tests shorten them.
struct GatewayLimits {
  std::size_t local_body = 8 * 1024 * 1024;                         // exactly this size passes
  std::chrono::milliseconds local_upstream{std::chrono::seconds(610)};  // the whole exchange
  std::chrono::milliseconds model_listing{std::chrono::seconds(20)};
  std::size_t model_listing_body = 1024 * 1024;
};

struct AppState {
  std::uint16_t port = 0;            // the loopback port the server listens on
  SecretString ui_token;             // the setup token of this process run
  SecretString local_client_secret;  // the bearer value of local coding clients
  std::unique_ptr<Store> store;
  std::unique_ptr<RoutingClient> routing;
  VaultBackend* vault = nullptr;
  BlockingPool* blocking_pool = nullptr;
  GatewayLimits limits;

  VaultAccess vault_access() const noexcept { return {vault, blocking_pool}; }
};

}  // namespace vlq
