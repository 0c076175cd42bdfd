#pragma once
// The local gateway, /local/{*path}: it admits only the two API paths of the
// client kind chosen for the local route, authenticates the client with the
// connector's local client secret (constant time), refuses any credential
// the client brings along, takes a gateway permit without waiting, reads the
// body (at most LOCAL_BODY_LIMIT) and checks that it names the selected
// model, adds the runtime key from the vault when one is saved, sends the
// request once to the loopback model server and relays the answer as it
// streams in. Every refusal is {"error": message} with its status; nothing
// is retried and no saved state changes.
//
// Runs on the connection's executor; vault reads run on the blocking pool.

#include "base/secret_string.hpp"
#include "gateway/local/local_limits.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "runtime/permits.hpp"
#include "store/vault_tasks.hpp"

#include <string>

namespace vlq {

class Store;
namespace http {
class LoopClients;
}

// What the local gateway uses of the running connector. Everything it
// refers to outlives every request.
struct LocalGateway {
  const Store& store;
  VaultAccess vault;
  const SecretString& local_client_secret;
  const http::LoopClients& clients;
  GatewayPermits& permits;
  const LocalLimits& limits;
};

// `path` is the decoded rest of the request path after "/local/".
http::Awaitable<http::Response> proxy_local_request(const LocalGateway& gateway, std::string path,
                                                    http::Request& request);

}  // namespace vlq
