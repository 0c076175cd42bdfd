#pragma once
// The application shell: the route table that serves the shared state
// (app_state.hpp) of a running connector.

#include "app/app_state.hpp"
#include "server/router.hpp"

#include <cstddef>
#include <memory>
#include <string_view>

namespace vlq {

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
