#pragma once
// The application shell: the shared state of a running connector and the
// route table that serves it.
//
// AppState is built once at start-up and shared through a shared_ptr by
// every layer and handler for the life of the process; its fields do not
// change after construction (what must change lives behind its own lock).
// For now it holds what the layers read; start-up adds the settings store,
// the local client secret and the routing client as their parts arrive.

#include "base/secret_string.hpp"
#include "server/router.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

namespace vlq {

struct AppState {
  std::uint16_t port = 0;  // the loopback port the server listens on
  SecretString ui_token;   // the setup token of this process run
};

// The body limit of every route; the setup API reads its JSON under it.
inline constexpr std::size_t kRouterBodyLimit = 2'097'152;

// The answer of a route whose handler is not part of the program yet.
inline constexpr std::string_view kNotImplementedMessage = "Not implemented";

// The whole HTTP application: the setup API under "/api/" behind the
// setup-token check, the page and the health route, and the three gateway
// routes, all behind the loopback guard. Cannot fail; the router keeps the
// state alive.
Router build_router(std::shared_ptr<AppState> state);

}  // namespace vlq
