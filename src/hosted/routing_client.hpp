#pragma once
// RoutingClient: where hosted traffic goes and what the gateways share: the
// routing base (the hosted service, or the explicit loopback test gateway),
// the outgoing HTTP clients (one per event loop), the gateway permits that
// every gateway draws from, and the lock of the hosted session and envelope
// cache. Built once at start-up; afterwards its fields do not change, and
// what must change lives behind its own synchronisation.

#include "http/client/loop_clients.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/permits.hpp"

#include <string>

namespace vlq {

struct RoutingClient {
  RoutingClient(std::string base, bool test, const boost::asio::any_io_executor& executor)
      : routing_base(std::move(base)), test_gateway(test), session_cache(executor) {}

  std::string routing_base;  // SERVICE_BASE_URL, or the explicit loopback test gateway
  bool test_gateway = false;
  http::LoopClients http_clients;
  GatewayPermits gateway_permits{GATEWAY_PERMITS};
  AsyncMutex session_cache;  // guards the hosted session and envelope cache
};

}  // namespace vlq
