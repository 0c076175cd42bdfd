#pragma once
// AppState: the one shared state of a running connector, built once at
// start-up and kept alive by the router for the life of the process. Its
// fields do not change after construction; what must change lives behind its
// own synchronisation (the store's lock, the session cache's lock, the
// permits' counter). Only the route table (build_router) sees it whole:
// every handler and gateway receives the parts it uses. Tests leave what
// they do not need empty.

#include "base/secret_string.hpp"
#include "gateway/community/community_limits.hpp"
#include "gateway/local/local_limits.hpp"
#include "hosted/routing_client.hpp"
#include "store/settings_store.hpp"
#include "store/shared_vault_reads.hpp"
#include "store/vault_tasks.hpp"

#include <cstdint>
#include <memory>

namespace vlq {

class VaultBackend;

struct AppState {
  std::uint16_t port = 0;            // the loopback port the server listens on
  SecretString ui_token;             // the setup token of this process run
  SecretString local_client_secret;  // the bearer value of local coding clients
  std::unique_ptr<Store> store;
  std::unique_ptr<RoutingClient> routing;
  VaultBackend* vault = nullptr;
  BlockingPool* blocking_pool = nullptr;
  SharedVaultReads shared_reads;  // reads of one credential at the same time share one
  LocalLimits local_limits;       // tests shorten them
  CommunityLimits community_limits;

  VaultAccess vault_access() const noexcept { return {vault, blocking_pool, &shared_reads}; }
};

}  // namespace vlq
