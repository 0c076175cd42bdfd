#include "app/routes.hpp"

#include "gateway/community/community_gateway.hpp"
#include "gateway/local/local_gateway.hpp"
#include "gateway/local/model_listing.hpp"
#include "gateway/provider/provider_gateway.hpp"
#include "server/api_error.hpp"
#include "server/health.hpp"
#include "server/loopback_guard.hpp"
#include "server/setup_page.hpp"
#include "setup_api/community_routes.hpp"
#include "setup_api/hosted_export.hpp"
#include "setup_api/hosted_import.hpp"
#include "setup_api/local_routes.hpp"
#include "setup_api/provider_keys.hpp"
#include "setup_api/status.hpp"

namespace vlq {

namespace {

using http::Awaitable;
using http::Request;
using http::Response;

// The local gateway's route adapter: the capture first (one that does not
// decode is refused before the gateway runs, so no permit is taken and no
// body read), then the gateway with the parts of the state it uses.
Awaitable<Response> handle_local_gateway(std::shared_ptr<AppState> state, Request& request) {
  auto params = decode_path_params(request);
  if (!params) co_return render_path_rejection(params.error());
  const AppState& s = *state;
  const LocalGateway gateway{*s.store,
                             s.vault_access(),
                             s.local_client_secret,
                             s.routing->http_clients,
                             s.routing->gateway_permits,
                             s.local_limits};
  co_return co_await proxy_local_request(gateway, std::move(params->front()), request);
}

// The provider gateway's route adapter, the same way.
Awaitable<Response> handle_provider_gateway(std::shared_ptr<AppState> state, Request& request) {
  auto params = decode_path_params(request);
  if (!params) co_return render_path_rejection(params.error());
  const AppState& s = *state;
  const ProviderGateway gateway{*s.store, s.vault_access(), s.local_client_secret, *s.routing};
  co_return co_await proxy_provider_request(gateway, std::move((*params)[0]),
                                            std::move((*params)[1]), request);
}

// The community gateway's route adapter, the same way.
Awaitable<Response> handle_community_gateway(std::shared_ptr<AppState> state, Request& request) {
  auto params = decode_path_params(request);
  if (!params) co_return render_path_rejection(params.error());
  const AppState& s = *state;
  const CommunityGateway gateway{*s.store, s.vault_access(), s.local_client_secret, *s.routing,
                                 s.community_limits};
  co_return co_await proxy_community_request(gateway, std::move((*params)[0]),
                                             std::move((*params)[1]), request);
}

// The setup API, in the order the routes are registered. Handlers not yet
// in the program answer 501.
struct ApiRoute {
  Methods methods;
  std::string_view pattern;
  RouteHandler handler;
  RouteOptions options = {};
};

}  // namespace

Router build_router(std::shared_ptr<AppState> state) {
  // Every handler gets the parts of the state it uses, taken when a request
  // comes; the route holds the state, which keeps those parts alive.
  RouteHandler status = [state](Request&) {
    return report_connector_status(*state->store, state->vault_access(), state->port,
                                   state->routing->test_gateway);
  };
  RouteHandler save_local = [state](Request& r) {
    return save_local_config(*state->store, state->vault_access(), r);
  };
  RouteHandler remove_local = [state](Request&) {
    return remove_local_config(*state->store, state->vault_access());
  };
  RouteHandler export_local = [state](Request&) {
    return export_local_client_config(*state->store, state->port, state->local_client_secret);
  };
  RouteHandler community_status = [state](Request&) {
    return get_community_status(*state->store, state->vault_access());
  };
  RouteHandler community_review = [](Request& r) { return review_community_document(r); };
  RouteHandler community_import = [state](Request& r) {
    return import_community_connection(*state->store, state->vault_access(), *state->routing, r);
  };
  RouteHandler community_key = [state](Request& r) {
    return save_community_key(*state->store, state->vault_access(), r);
  };
  RouteHandler community_export = [state](Request& r) {
    return export_community_config(*state->store, state->vault_access(), *state->routing,
                                   state->port, state->local_client_secret, r);
  };
  RouteHandler community_remove = [state](Request& r) {
    return remove_community_connection(*state->store, state->vault_access(), *state->routing, r);
  };
  RouteHandler models = [state](Request&) {
    return list_local_models(LocalModelListing{*state->store, state->vault_access(),
                                               state->routing->http_clients, state->local_limits});
  };
  RouteHandler import_review = [](Request& r) { return review_managed_import(r); };
  RouteHandler import = [state](Request& r) {
    return import_managed_connection(*state->store, state->vault_access(), *state->routing, r);
  };
  RouteHandler account = [state](Request& r) {
    return connect_account(*state->store, state->vault_access(), *state->routing, r);
  };
  RouteHandler disconnect = [state](Request& r) {
    return disconnect_account(*state->store, state->vault_access(), *state->routing, r);
  };
  RouteHandler save_key = [state](Request& r) {
    return save_provider_key(*state->store, state->vault_access(), r);
  };
  RouteHandler remove_key = [state](Request& r) {
    return remove_provider_key(*state->store, state->vault_access(), *state->routing, r);
  };
  RouteHandler export_hosted = [state](Request&) {
    return export_hosted_client_config(*state->store, *state->routing, state->port,
                                       state->local_client_secret);
  };

  // A handler that waits on an upstream (the gateways, the model listing)
  // gives up when its client leaves. Every other setup route runs to its
  // end, also when it waits on the hosted service: once it may have
  // changed the vault, its settings change must follow.
  const RouteOptions waits_upstream{.cancel_on_disconnect = true};
  const ApiRoute api_routes[] = {
      {Methods::get, "/api/community/status", community_status},
      {Methods::post, "/api/community/review", community_review},
      {Methods::post, "/api/community/import", community_import},
      {Methods::post, "/api/community/key", community_key},
      {Methods::post, "/api/community/export", community_export},
      {Methods::post, "/api/community/remove", community_remove},
      {Methods::get, "/api/status", status},
      {Methods::post, "/api/local", save_local},
      {Methods::post, "/api/local/remove", remove_local},
      {Methods::post, "/api/local/export", export_local},
      {Methods::get, "/api/local/models", models, waits_upstream},
      {Methods::post, "/api/import/review", import_review},
      {Methods::post, "/api/import", import},
      {Methods::post, "/api/provider-key", save_key},
      {Methods::post, "/api/account", account},
      {Methods::post, "/api/account/disconnect", disconnect},
      {Methods::post, "/api/provider-key/remove", remove_key},
      {Methods::post, "/api/export", export_hosted},
  };

  Router api;
  for (const auto& route : api_routes) {
    api.route(route.pattern, route.methods, route.handler, route.options);
  }
  // Wraps the handlers and the 405 answers, so that on a setup-API path the
  // token is checked before anything else is decided; an unknown path is
  // never token-checked.
  api.route_layer([state](Request& request, Next next) {
    return require_ui_token(state->ui_token, request, next);
  });

  Router app;
  app.route("/", Methods::get,
            [](Request&) -> Awaitable<Response> { co_return serve_setup_page(); });
  app.route("/healthz", Methods::get,
            [](Request&) -> Awaitable<Response> { co_return report_health(); });
  app.route(
      "/providers/{provider}/{*path}", Methods::any,
      [state](Request& request) { return handle_provider_gateway(state, request); },
      waits_upstream);
  app.route(
      "/local/{*path}", Methods::any,
      [state](Request& request) { return handle_local_gateway(state, request); }, waits_upstream);
  app.route(
      "/community/{offer}/{*path}", Methods::any,
      [state](Request& request) { return handle_community_gateway(state, request); },
      waits_upstream);
  app.merge(std::move(api));

  app.layer(body_limit_layer(kRouterBodyLimit));
  // Outermost: every answer but its own refusals gets the security headers.
  app.layer([state](Request& request, Next next) {
    return guard_loopback_host(state->port, request, next);
  });
  return app;
}

}  // namespace vlq
