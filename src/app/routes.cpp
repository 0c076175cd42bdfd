#include "app/routes.hpp"

#include "gateway/local/local_gateway.hpp"
#include "gateway/local/model_listing.hpp"
#include "gateway/provider/provider_gateway.hpp"
#include "server/api_error.hpp"
#include "server/health.hpp"
#include "server/loopback_guard.hpp"
#include "server/setup_page.hpp"
#include "setup_api/local_routes.hpp"
#include "setup_api/status.hpp"

namespace vlq {

namespace {

using http::Awaitable;
using http::Request;
using http::Response;

Awaitable<Response> not_implemented(Request&) {
  co_return json_error_response(501, kNotImplementedMessage);
}

// Until a gateway exists its route still extracts its captures, so that a
// capture that does not decode is refused the way the gateway's will be.
Awaitable<Response> gateway_not_implemented(Request& request) {
  auto params = decode_path_params(request);
  if (!params) co_return render_path_rejection(params.error());
  co_return json_error_response(501, kNotImplementedMessage);
}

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
  RouteHandler models = [state](Request&) {
    return list_local_models(LocalModelListing{*state->store, state->vault_access(),
                                               state->routing->http_clients, state->local_limits});
  };

  // A handler that waits on an upstream (the gateways, the model listing)
  // gives up when its client leaves.
  const RouteOptions waits_upstream{.cancel_on_disconnect = true};
  const ApiRoute api_routes[] = {
      {Methods::get, "/api/community/status", not_implemented},   // get_community_status
      {Methods::post, "/api/community/review", not_implemented},  // review_community_document
      {Methods::post, "/api/community/import", not_implemented},  // import_community_connection
      {Methods::post, "/api/community/key", not_implemented},     // save_community_key
      {Methods::post, "/api/community/export", not_implemented},  // export_community_config
      {Methods::post, "/api/community/remove", not_implemented},  // remove_community_connection
      {Methods::get, "/api/status", status},
      {Methods::post, "/api/local", save_local},
      {Methods::post, "/api/local/remove", remove_local},
      {Methods::post, "/api/local/export", export_local},
      {Methods::get, "/api/local/models", models, waits_upstream},
      {Methods::post, "/api/import/review", not_implemented},        // review_managed_import
      {Methods::post, "/api/import", not_implemented},               // import_managed_connection
      {Methods::post, "/api/provider-key", not_implemented},         // save_provider_key
      {Methods::post, "/api/account", not_implemented},              // connect_account
      {Methods::post, "/api/account/disconnect", not_implemented},   // disconnect_account
      {Methods::post, "/api/provider-key/remove", not_implemented},  // remove_provider_key
      {Methods::post, "/api/export", not_implemented},               // export_hosted_client_config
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
  app.route("/community/{offer}/{*path}", Methods::any, gateway_not_implemented,
            waits_upstream);  // handle_community_gateway
  app.merge(std::move(api));

  app.layer(body_limit_layer(kRouterBodyLimit));
  // Outermost: every answer but its own refusals gets the security headers.
  app.layer([state](Request& request, Next next) {
    return guard_loopback_host(state->port, request, next);
  });
  return app;
}

}  // namespace vlq
