#pragma once
// RoutingClient: where hosted traffic goes and what the gateways share: the
// routing base (the hosted service, or the explicit loopback test gateway),
// the outgoing HTTP clients (one per event loop), the gateway permits that
// every gateway draws from, and the hosted session and envelope cache. Built
// once at start-up; afterwards its fields do not change, and what must
// change lives behind its own synchronisation.

#include "hosted/session_cache.hpp"
#include "http/client/loop_clients.hpp"
#include "runtime/permits.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace vlq {

// The limits of the exchanges with the hosted service: each time limit runs
// from the start of the connection until the answer's body has been read.
struct HostedLimits {
  std::chrono::milliseconds session_time{std::chrono::seconds(20)};
  std::size_t session_body = 65536;
  std::chrono::milliseconds profile_time{std::chrono::seconds(20)};
  std::size_t profile_body = 1048576;
  // The account revocation's answer head; its body is never read.
  std::chrono::milliseconds revocation_time{std::chrono::seconds(20)};
  std::chrono::milliseconds community_session_time{std::chrono::seconds(20)};
  std::size_t community_session_body = 1048576;
  std::chrono::milliseconds community_revoke_time{std::chrono::seconds(20)};
};

struct RoutingClient {
  RoutingClient(std::string base, bool test, const boost::asio::any_io_executor& executor,
                HostedLimits hosted_limits = {})
      : routing_base(std::move(base)),
        test_gateway(test),
        limits(hosted_limits),
        session_cache(executor) {}

  std::string routing_base;  // SERVICE_BASE_URL, or the explicit loopback test gateway
  bool test_gateway = false;
  HostedLimits limits;
  http::LoopClients http_clients;
  GatewayPermits gateway_permits{GATEWAY_PERMITS};
  SessionCache session_cache;  // the hosted account session and sealed envelopes
};

}  // namespace vlq
