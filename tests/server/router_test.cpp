/*
 * Exercises Router route matching, the Allow header of 405 answers, capture decoding, layer order,
 * per-route options and the refusal of bad patterns at registration. Each named handler echoes its
 * name in x-handler and its decoded captures in the body, so one table row states which route
 * answered and what it captured. route runs a single request to completion and flattens the answer
 * into an Answer.
 */
#include "server/router.hpp"

#include "server/api_error.hpp"
#include "support/fake_body.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vlq {
namespace {

using http::Awaitable;
using http::Request;
using http::Response;

// Answers its name in "x-handler" and the decoded captures, joined by "|".
RouteHandler named(std::string name) {
  return [name](Request& request) -> Awaitable<Response> {
    auto params = decode_path_params(request);
    // A capture that does not decode stops here with the router's rejection, which the table sees
    // as a 400 carrying kPathParamNotUtf8.
    if (!params) co_return render_path_rejection(params.error());
    std::string body;
    // Captures are joined with a bar, so anything and v1/models become anything|v1/models.
    for (const auto& p : *params) body += (body.empty() ? "" : "|") + p;
    Response response;
    response.headers.add("x-handler", name);
    response.body = http::ResponseBody::bytes(std::move(body));
    co_return response;
  };
}

Router test_router() {
  Router router;
  router.route("/", Methods::get, named("root"));
  router.route("/healthz", Methods::get, named("healthz"));
  router.route("/api/local", Methods::post, named("local-save"));
  router.route("/both", Methods::get, named("both-get"));
  router.route("/both", Methods::post, named("both-post"));
  router.route("/local/{*path}", Methods::any, named("local"));
  router.route("/providers/{provider}/{*path}", Methods::any, named("provider"));
  router.route("/x/{id}", Methods::get, named("x-id"));
  // Registered after /x/{id}, yet the table expects /x/fixed to reach this route, so a literal
  // segment wins over a capture regardless of order.
  router.route("/x/fixed", Methods::get, named("x-fixed"));
  return router;
}

// Headers the answer lacks become empty strings, so table rows can state their absence as an empty
// text.
struct Answer {
  int status;
  std::string handler;
  std::string allow;
  std::string body;
};

Answer route(const Router& router, std::string method, std::string target) {
  test::FakeBody body("");
  Request request(std::move(method), std::move(target), 11, {}, body);
  Response response = test::run_awaitable(router.handle(request));
  return {response.status, std::string(response.headers.first("x-handler").value_or("")),
          std::string(response.headers.first("allow").value_or("")),
          std::string(response.body.fixed_bytes())};
}

// Literal segments match the raw path: the query is dropped and an absolute-form target is matched
// by its path, but trailing or doubled slashes, case and percent escapes are not normalised. A 405
// lists the path's methods, with HEAD beside every GET. Captures are decoded only after matching,
// so an escaped slash stays inside one capture; %41 becomes A while the malformed %zz and a
// trailing %4 are kept as written.
TEST(Router, MatchesTheRawPathAndMethod) {
  struct Row {
    const char* method;
    const char* target;
    int status;
    const char* handler;
    const char* allow;
    const char* body;
  } rows[] = {
      {"GET", "/", 200, "root", "", ""},
      {"GET", "/?cache=1", 200, "root", "", ""},
      {"HEAD", "/", 200, "root", "", ""},
      {"GET", "http://127.0.0.1:9/healthz", 200, "healthz", "", ""},
      {"GET", "/healthz/", 404, "", "", ""},
      {"GET", "//healthz", 404, "", "", ""},
      {"GET", "/HEALTHZ", 404, "", "", ""},
      {"GET", "/health%7A", 404, "", "", ""},
      {"DELETE", "/", 405, "", "GET,HEAD", ""},
      {"OPTIONS", "/healthz", 405, "", "GET,HEAD", ""},
      {"GET", "/api/local", 405, "", "POST", ""},
      {"POST", "/api/local", 200, "local-save", "", ""},
      {"PUT", "/both", 405, "", "GET,HEAD,POST", ""},
      {"POST", "/both", 200, "both-post", "", ""},
      {"HEAD", "/both", 200, "both-get", "", ""},
      {"GET", "/local", 404, "", "", ""},
      {"GET", "/local/", 404, "", "", ""},
      {"OPTIONS", "/local/v1/models?x=1", 200, "local", "", "v1/models"},
      {"PROPFIND", "/local/v1%2Fmodels", 200, "local", "", "v1/models"},
      {"GET", "/local//x", 200, "local", "", "/x"},
      {"GET", "/providers/nvidia", 404, "", "", ""},
      {"GET", "/providers/nvidia/", 404, "", "", ""},
      {"GET", "/providers//v1", 404, "", "", ""},
      {"POST", "/providers/anything/v1/models", 200, "provider", "", "anything|v1/models"},
      {"POST", "/providers/nv%2Fidia/v1/models", 200, "provider", "", "nv/idia|v1/models"},
      {"GET", "/x/fixed", 200, "x-fixed", "", ""},
      {"GET", "/x/other", 200, "x-id", "", "other"},
      {"GET", "/x/%41%zz%4", 200, "x-id", "", "A%zz%4"},
      {"GET", "/local/%F0%9F%98%80", 200, "local", "", "\xf0\x9f\x98\x80"},
      {"GET", "/local/%FF", 400, "", "", kPathParamNotUtf8.data()},
      {"GET", "/local/%C0%AF", 400, "", "", kPathParamNotUtf8.data()},
      {"GET", "/local/%ED%A0%80", 400, "", "", kPathParamNotUtf8.data()},
      {"GET", "/providers/nvidia/%FF", 400, "", "", kPathParamNotUtf8.data()},
      {"GET", "*", 404, "", "", ""},
  };
  const Router router = test_router();
  for (const auto& row : rows) {
    const std::string name = std::string(row.method) + " " + row.target;
    const Answer answer = route(router, row.method, row.target);
    EXPECT_EQ(answer.status, row.status) << name;
    EXPECT_EQ(answer.handler, row.handler) << name;
    EXPECT_EQ(answer.allow, row.allow) << name;
    EXPECT_EQ(answer.body, row.body) << name;
  }
}

// route_layer wraps the matched handler only, so a 405 on a known path still passes through the
// token check while a 404 never does. Each later layer call wraps the earlier ones, so guard runs
// before limit.
TEST(Router, LayersWrapInTheOrderTheyWereAdded) {
  auto trace = std::make_shared<std::string>();
  auto tracing = [trace](std::string name) -> Layer {
    return [trace, name](Request& request, Next next) -> Awaitable<Response> {
      *trace += name + ">";
      Response response = co_await next(request);
      *trace += "<" + name;
      co_return response;
    };
  };
  Router api;
  api.route("/api/x", Methods::post, [trace](Request&) -> Awaitable<Response> {
    *trace += "handler";
    co_return Response::empty(200);
  });
  api.route_layer(tracing("token"));
  Router app;
  app.route("/", Methods::get, named("root"));
  // The merge brings the api router's route layer along, and the layers added after it wrap the
  // merged routes as well.
  app.merge(std::move(api));
  app.layer(tracing("limit"));
  app.layer(tracing("guard"));

  struct Row {
    const char* method;
    const char* target;
    const char* trace;
  } rows[] = {
      {"POST", "/api/x", "guard>limit>token>handler<token<limit<guard"},
      {"GET", "/api/x", "guard>limit>token><token<limit<guard"},  // the 405, inside the token check
      {"GET", "/api/unknown", "guard>limit><limit<guard"},        // the 404, never token-checked
      {"GET", "/", "guard>limit><limit<guard"},
  };
  for (const auto& row : rows) {
    trace->clear();
    route(app, row.method, row.target);
    EXPECT_EQ(*trace, row.trace) << row.method << " " << row.target;
  }
}

// The body limit comes from the router-wide layer, while cancel_on_disconnect is a per-route
// option that stays off unless given.
TEST(Router, SetsTheBodyLimitAndDisconnectPolicyOfTheRoute) {
  struct Seen {
    std::size_t limit = 0;
    bool cancel = false;
  };
  auto seen = std::make_shared<Seen>();
  auto record = [seen](Request& request) -> Awaitable<Response> {
    seen->limit = request.body_limit();
    seen->cancel = request.cancel_on_disconnect();
    co_return Response::empty(200);
  };
  Router router;
  router.route("/gateway/{*path}", Methods::any, record, {.cancel_on_disconnect = true});
  router.route("/setup", Methods::post, record);
  router.layer(body_limit_layer(1234));
  route(router, "POST", "/gateway/a");
  EXPECT_EQ(seen->limit, 1234u);
  EXPECT_TRUE(seen->cancel);
  route(router, "POST", "/setup");
  EXPECT_FALSE(seen->cancel);
}

// Patterns are checked when a route is added: a missing leading slash, empty or unclosed braces, a
// catch-all that is not last, and text beside a capture in one segment all throw.
TEST(Router, RefusesMalformedAndConflictingRoutes) {
  auto handler = named("h");
  const char* malformed[] = {"", "x", "/{", "/{}", "/{*}", "/{*rest}/x", "/a{b}", "/{a*}", "/{a}b"};
  for (const char* pattern : malformed) {
    Router router;
    EXPECT_THROW(router.route(pattern, Methods::get, handler), std::logic_error) << pattern;
  }
  Router twice;
  twice.route("/a", Methods::get, handler);
  // Registering the same path again throws when the methods overlap, including any against an
  // existing GET.
  EXPECT_THROW(twice.route("/a", Methods::get, handler), std::logic_error);
  EXPECT_THROW(twice.route("/a", Methods::any, handler), std::logic_error);
  Router names;
  names.route("/a/{x}", Methods::get, handler);
  // One position cannot carry two capture names, even for different methods.
  EXPECT_THROW(names.route("/a/{y}", Methods::post, handler), std::logic_error);
}

}  // namespace
}  // namespace vlq
