/*
 * Tests the host guard and the UI token check by sending requests through a Router built around
 * one catch-all relay route. guarded_relay gives that route a handler that bumps a shared call
 * counter and answers with upstream values for the security headers and a stream body. When a
 * token is given, the token check wraps only the routed handler; the host guard is added last, as
 * an outer layer around everything. The tests compare answers with kSecurityHeaders and use the
 * call counter to tell whether a request reached the handler.
 */
#include "server/loopback_guard.hpp"

#include "base/secret_string.hpp"
#include "support/fake_body.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

namespace vlq {
namespace {

using http::Awaitable;
using http::Request;
using http::Response;

// The port handed to the guard; the host value in with_host names this same port, so those
// requests pass the host check.
constexpr std::uint16_t kPort = 18763;

// A stream body that is never read here; the guard must pass it on as is.
class IdleStream final : public http::BodyStream {
 public:
  // Ends at once; the tests compare only the stream's address, never its bytes.
  Awaitable<http::BodyChunk> next() override { co_return http::BodyChunk::finished(); }
};

// Holds the router plus what the tests observe: calls is shared with the handler lambda so both
// see one count, and stream is a non-owning pointer used to check that the answer carries the same
// object.
struct Guarded {
  Router router;
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  http::BodyStream* stream = nullptr;
};

// A relayed answer with upstream values for every security header.
std::unique_ptr<Guarded> guarded_relay(const SecretString* token) {
  auto g = std::make_unique<Guarded>();
  auto stream = std::make_unique<IdleStream>();
  g->stream = stream.get();
  // The handler lambda must be copyable, so the unique stream sits in a shared holder it can move
  // out of. After the first answered call the holder is empty, which is why the token test
  // rebuilds the relay after each admitted row.
  auto holder = std::make_shared<std::unique_ptr<http::BodyStream>>(std::move(stream));
  g->router.route("/{*path}", Methods::any,
                  [calls = g->calls, holder](Request&) -> Awaitable<Response> {
                    ++*calls;
                    Response response;
                    // An unusual status, so the test can see the inner status pass through
                    // unchanged.
                    response.status = 207;
                    response.headers.add("Cache-Control", "public, max-age=600");
                    // The same header in another case: the later count-of-one check shows every
                    // upstream copy is dropped, whatever its spelling.
                    response.headers.add("cache-control", "immutable");
                    response.headers.add("Content-Security-Policy", "default-src *");
                    response.headers.add("x-upstream", "kept");
                    response.body = http::ResponseBody::stream(std::move(*holder));
                    co_return response;
                  });
  // A route layer wraps only the matched route, so the token check runs inside the guard and its
  // 401 gets the guard's headers.
  if (token != nullptr) {
    g->router.route_layer(
        [token](Request& request, Next next) { return require_ui_token(*token, request, next); });
  }
  g->router.layer(
      [](Request& request, Next next) { return guard_loopback_host(kPort, request, next); });
  return g;
}

// Runs one GET for /v1/x with an empty body to completion and returns the answer.
Response send(const Router& router, http::Headers headers) {
  test::FakeBody body("");
  Request request("GET", "/v1/x", 11, std::move(headers), body);
  return test::run_awaitable(router.handle(request));
}

http::Headers with_host(std::initializer_list<std::pair<const char*, std::string>> extra = {}) {
  http::Headers headers;
  headers.add("host", "127.0.0.1:18763");
  for (const auto& [name, value] : extra) headers.add(name, value);
  return headers;
}

TEST(LoopbackGuard, SecurityHeadersReplaceUpstreamValuesAndTheBodyPassesUntouched) {
  auto g = guarded_relay(nullptr);
  Response response = send(g->router, with_host());
  EXPECT_EQ(response.status, 207);
  for (const auto& header : kSecurityHeaders) {
    EXPECT_EQ(response.headers.count(header.name), 1u) << header.name;
    EXPECT_EQ(response.headers.first(header.name), header.value) << header.name;
  }
  EXPECT_EQ(response.headers.first("x-upstream"), "kept");
  // The same address shows the guard hands the body on without wrapping or copying it.
  EXPECT_EQ(response.body.stream_ptr(), g->stream);
}

TEST(LoopbackGuard, RefusalsLeaveBeforeTheInnerChainAndCarryNoSecurityHeaders) {
  auto g = guarded_relay(nullptr);
  http::Headers foreign;
  // localhost is loopback too, but only the exact host text is accepted.
  foreign.add("host", "localhost:18763");
  Response host = send(g->router, std::move(foreign));
  EXPECT_EQ(host.status, 403);
  EXPECT_EQ(host.body.fixed_bytes(),
            R"({"error":"This connector accepts its exact loopback host only"})");
  // An Origin header is refused even when its value is null.
  Response origin = send(g->router, with_host({{"origin", "null"}}));
  EXPECT_EQ(origin.status, 403);
  EXPECT_EQ(origin.body.fixed_bytes(), R"({"error":"Cross-origin requests are not accepted"})");
  for (const Response* r : {&host, &origin}) {
    for (const auto& header : kSecurityHeaders) EXPECT_FALSE(r->headers.contains(header.name));
  }
  EXPECT_EQ(*g->calls, 0);
}

// Rows list the header fields in order; only the first field is compared, and it must match the
// token exactly in length and bytes.
TEST(RequireUiToken, OnlyTheExactTokenInTheFirstValuePasses) {
  const std::string good(43, 'A');
  std::string one_off = good;
  // Differs only in the final character, so a comparison that stopped early would admit it.
  one_off[42] = 'B';
  struct Row {
    const char* name;
    std::vector<std::string> values;  // the x-vlq-ui-token fields, in order
    bool admitted;
  } rows[] = {
      {"right", {good}, true},
      {"missing", {}, false},
      {"empty", {""}, false},
      {"one character off", {one_off}, false},
      {"one character short", {good.substr(1)}, false},
      {"one character more", {good + "A"}, false},
      {"not text", {good.substr(0, 42) + "\x80"}, false},
      {"right only in the second field", {"wrong", good}, false},
      {"right in the first field", {good, "wrong"}, true},
  };
  const SecretString token(good);
  auto g = guarded_relay(&token);
  for (const auto& row : rows) {
    http::Headers headers = with_host();
    for (const auto& value : row.values) headers.add("X-VLQ-UI-Token", value);
    // Admission is judged by the change in the handler's call count, not by status alone.
    const int calls_before = *g->calls;
    Response response = send(g->router, std::move(headers));
    EXPECT_EQ(*g->calls - calls_before, row.admitted ? 1 : 0) << row.name;
    if (!row.admitted) {
      EXPECT_EQ(response.status, 401) << row.name;
      EXPECT_EQ(response.body.fixed_bytes(),
                R"({"error":"Open the current private setup link from this connector"})")
          << row.name;
      // The token check sits inside the guard: its 401 is stamped too.
      EXPECT_EQ(response.headers.first("cache-control"), "no-store") << row.name;
    }
    if (row.admitted) g = guarded_relay(&token);  // the relay hands its stream out once
  }
}

// An empty header value is refused even when the stored token is empty too.
TEST(RequireUiToken, AnEmptyValueNeverMatchesEvenAnEmptyToken) {
  const SecretString empty;
  auto g = guarded_relay(&empty);
  Response response = send(g->router, with_host({{"x-vlq-ui-token", ""}}));
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(*g->calls, 0);
}

}  // namespace
}  // namespace vlq
