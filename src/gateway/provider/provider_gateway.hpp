#pragma once
// The provider gateway, /providers/{provider}/{*path}: NVIDIA and Cerebras
// inference through the hosted service, without the coding client ever
// holding a provider key or the account credential. It admits only its two
// providers and their API paths, authenticates the client with the local
// client secret (constant time), refuses provider credentials or envelopes
// the client brings along, takes a gateway permit without waiting, reads
// the body (at most PROVIDER_BODY_LIMIT, never looked into), needs the
// current hosted consent and both saved credentials, obtains an account
// session and a sealed key envelope from the session cache, sends the
// request once to the service's forwarding path and relays the answer as it
// streams in. An upstream 401 empties the session cache before the answer
// is relayed. Every refusal is a ProviderGatewayError's answer; no saved
// state changes.
//
// Runs on the connection's executor; vault reads run on the blocking pool.

#include "base/secret_string.hpp"
#include "http/handler.hpp"
#include "store/vault_tasks.hpp"

#include <cstddef>
#include <string>

namespace vlq {

class Store;
struct RoutingClient;

inline constexpr std::size_t PROVIDER_BODY_LIMIT = 8388608;

// What the provider gateway uses of the running connector. Everything it
// refers to outlives every request.
struct ProviderGateway {
  const Store& store;
  VaultAccess vault;
  const SecretString& local_client_secret;
  RoutingClient& routing;
};

// `provider` and `path` are the decoded captures after "/providers/".
http::Awaitable<http::Response> proxy_provider_request(const ProviderGateway& gateway,
                                                       std::string provider, std::string path,
                                                       http::Request& request);

}  // namespace vlq
