/*
 * Runs the whole application end to end. App builds the full router over a fresh store, a routing
 * client and an in-memory vault, and serves it on an ephemeral port. Each test writes raw HTTP
 * text through a RawClient and checks the status, the Allow header, the security headers and the
 * body that come back. Requests are written with {PORT} and {TOKEN} placeholders, which
 * App::expand fills in just before they are sent. Besides the table of single requests, the tests
 * cover HEAD on the page, the page being the same for every request and free of the token, and
 * what happens to the body of a refused request.
 */
#include "app/routes.hpp"

#include "base/constants.hpp"
#include "server/health.hpp"
#include "server/json_body.hpp"
#include "server/loopback_guard.hpp"
#include "server/router.hpp"
#include "server/setup_page.hpp"
#include "store/open_store.hpp"
#include "support/fake_vault.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

namespace vlq {
namespace {

using test::RawClient;
using test::TestServer;

// The UI token App installs in the application state. Rows send it in the token header, and one
// test checks that it never appears in the page.
const std::string kToken = "q0sF2Gk8zR1tV5wXyA3bC7dE9fH4jL6mN8pQ0rS2uW4";

// The whole application on an ephemeral port, as start-up will serve it,
// with an empty store in a temporary data directory and an in-memory vault.
class App {
 public:
  // TestServer is handed a factory that receives the port it bound. The lambda uses dir_, vault_
  // and pool_, which are declared before server_, so they are built before the server and
  // destroyed after it.
  App()
      : server_([this](std::uint16_t port) {
          auto state = std::make_shared<AppState>();
          state->port = port;
          state->ui_token = SecretString(kToken);
          // The store is given a directory inside the temporary directory, the fake vault, and the
          // pool both as executor and as blocking pool.
          auto store =
              open_store(dir_.path() / "data", std::nullopt, vault_, pool_.get_executor(), pool_);
          // EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a lambda that
          // returns a value. A store that fails to open is reported here, and the router is then
          // built without one.
          EXPECT_TRUE(store) << store.error().message;
          if (store) state->store = std::move(*store);
          state->routing = std::make_unique<RoutingClient>(std::string(SERVICE_BASE_URL), false,
                                                           pool_.get_executor());
          // Raw pointers to App members: the router built from this state must not outlive the
          // App.
          state->vault = &vault_;
          state->blocking_pool = &pool_;
          return serve_router(std::make_shared<const Router>(build_router(std::move(state))));
        }) {}

  std::uint16_t port() const { return server_.port(); }

  // Replaces {PORT} and {TOKEN} in a request written as text.
  std::string expand(std::string text) const {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{PORT}", std::to_string(port())},
                              {"{TOKEN}", kToken}}) {
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
        text.replace(at, key.size(), value);
      }
    }
    return text;
  }

 private:
  test::TempDir dir_;
  // Points LOCALAPPDATA at the temporary directory. It is declared after dir_, so the path already
  // exists when it is read.
  test::ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.path().string()};
  test::FakeVault vault_;
  // Two worker threads, shared by the store and the routing client.
  boost::asio::thread_pool pool_{2};
  TestServer server_;
};

// Whether a row expects each security header exactly once, or not at all. Requests refused by the
// Host or Origin check come back without them.
enum class Stamp { present, absent };

// The body report_health produces. It is the expected body for every row that reaches /healthz
// successfully.
std::string health_body() {
  return std::string(report_health().body.fixed_bytes());
}
// Builds the expected JSON error by plain concatenation, so it only matches for messages without
// quotes or backslashes.
std::string json_error(std::string_view message) {
  return "{\"error\":\"" + std::string(message) + "\"}";
}

TEST(App, RequestsThroughTheWholeApplication) {
  const std::string H = "Host: 127.0.0.1:{PORT}\r\n";
  const std::string K = "X-VLQ-UI-Token: {TOKEN}\r\n";
  const std::string page(setup_page_document());
  const std::string host_refused = json_error(kForeignHostMessage);
  const std::string origin_refused = json_error(kCrossOriginMessage);
  const std::string token_refused = json_error(kSetupTokenMessage);
  const std::string not_implemented = json_error(kNotImplementedMessage);
  const std::string community_auth_refused =
      json_error("Use the exported local connector authentication");
  // A token that differs from kToken in its last character alone. The last character becomes 'B'
  // if it was 'A' and 'A' otherwise, so the two always differ.
  std::string one_off = kToken;
  one_off.back() = one_off.back() == 'A' ? 'B' : 'A';

  struct Row {
    const char* name;
    std::string request;
    int status;
    const char* allow;  // "" when there is none
    Stamp stamp;        // the four security headers
    std::string body;
  } rows[] = {
      // The page and the health route.
      {"page", "GET / HTTP/1.1\r\n" + H + "\r\n", 200, "", Stamp::present, page},
      {"page with a query", "GET /?v=2 HTTP/1.1\r\n" + H + "\r\n", 200, "", Stamp::present, page},
      {"health", "GET /healthz HTTP/1.1\r\n" + H + "\r\n", 200, "", Stamp::present, health_body()},
      {"health with a trailing slash", "GET /healthz/ HTTP/1.1\r\n" + H + "\r\n", 404, "",
       Stamp::present, ""},
      {"wrong method on the page", "DELETE / HTTP/1.1\r\n" + H + "\r\n", 405, "GET,HEAD",
       Stamp::present, ""},
      {"wrong method on health", "POST /healthz HTTP/1.1\r\n" + H + "Content-Length: 0\r\n\r\n",
       405, "GET,HEAD", Stamp::present, ""},
      // Unknown paths are never token-checked.
      {"unknown path", "GET /nothing HTTP/1.1\r\n" + H + "\r\n", 404, "", Stamp::present, ""},
      {"unknown setup path", "GET /api/unknown HTTP/1.1\r\n" + H + "\r\n", 404, "", Stamp::present,
       ""},
      // The setup API.
      {"setup API without token", "GET /api/status HTTP/1.1\r\n" + H + "\r\n", 401, "",
       Stamp::present, token_refused},
      {"setup API with token",
       "POST /api/community/review HTTP/1.1\r\n" + H + K + "Content-Length: 0\r\n\r\n", 400, "",
       Stamp::present, json_error(kInvalidLocalJsonRequest)},
      {"setup API with a token one character off",
       "GET /api/status HTTP/1.1\r\n" + H + "X-Vlq-Ui-Token: " + one_off + "\r\n\r\n", 401, "",
       Stamp::present, token_refused},
      {"wrong method without token",
       "POST /api/status HTTP/1.1\r\n" + H + "Content-Length: 0\r\n\r\n", 401, "", Stamp::present,
       token_refused},
      {"wrong method with token",
       "POST /api/status HTTP/1.1\r\n" + H + K + "Content-Length: 0\r\n\r\n", 405, "GET,HEAD",
       Stamp::present, ""},
      {"OPTIONS with token", "OPTIONS /api/status HTTP/1.1\r\n" + H + K + "\r\n", 405, "GET,HEAD",
       Stamp::present, ""},
      {"GET on a POST route with token", "GET /api/local HTTP/1.1\r\n" + H + K + "\r\n", 405,
       "POST", Stamp::present, ""},
      {"text/plain POST reaches the handler",
       "POST /api/import/review HTTP/1.1\r\n" + H + K +
           "Content-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello",
       400, "", Stamp::present, json_error(kInvalidLocalJsonRequest)},
      // The Host header decides.
      {"host localhost", "GET /healthz HTTP/1.1\r\nHost: localhost:{PORT}\r\n\r\n", 403, "",
       Stamp::absent, host_refused},
      {"host without port", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403, "",
       Stamp::absent, host_refused},
      {"host IPv6 loopback", "GET /healthz HTTP/1.1\r\nHost: [::1]:{PORT}\r\n\r\n", 403, "",
       Stamp::absent, host_refused},
      {"host port with a leading zero", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:0{PORT}\r\n\r\n",
       403, "", Stamp::absent, host_refused},
      {"host with a trailing dot", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1.:{PORT}\r\n\r\n", 403,
       "", Stamp::absent, host_refused},
      {"no host", "GET /healthz HTTP/1.0\r\n\r\n", 403, "", Stamp::absent, host_refused},
      {"absolute target, foreign host",
       "GET http://127.0.0.1:{PORT}/healthz HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403, "",
       Stamp::absent, host_refused},
      {"right host first, foreign second",
       "GET /healthz HTTP/1.1\r\n" + H + "Host: evil.example\r\n\r\n", 200, "", Stamp::present,
       health_body()},
      {"foreign host first, right second",
       "GET /healthz HTTP/1.1\r\nHost: evil.example\r\n" + H + "\r\n", 403, "", Stamp::absent,
       host_refused},
      {"foreign host on the setup API", "GET /api/status HTTP/1.1\r\nHost: evil.example\r\n\r\n",
       403, "", Stamp::absent, host_refused},
      {"foreign host on a gateway", "POST /local/v1/responses HTTP/1.1\r\nHost: x\r\n\r\n", 403, "",
       Stamp::absent, host_refused},
      // The Origin header, when present.
      {"own origin", "GET /healthz HTTP/1.1\r\n" + H + "Origin: http://127.0.0.1:{PORT}\r\n\r\n",
       200, "", Stamp::present, health_body()},
      {"origin null", "GET /healthz HTTP/1.1\r\n" + H + "Origin: null\r\n\r\n", 403, "",
       Stamp::absent, origin_refused},
      {"origin with a trailing slash",
       "GET /healthz HTTP/1.1\r\n" + H + "Origin: http://127.0.0.1:{PORT}/\r\n\r\n", 403, "",
       Stamp::absent, origin_refused},
      {"origin with an upper-case scheme",
       "GET /healthz HTTP/1.1\r\n" + H + "Origin: HTTP://127.0.0.1:{PORT}\r\n\r\n", 403, "",
       Stamp::absent, origin_refused},
      {"origin localhost",
       "GET /healthz HTTP/1.1\r\n" + H + "Origin: http://localhost:{PORT}\r\n\r\n", 403, "",
       Stamp::absent, origin_refused},
      {"origin under a foreign domain",
       "GET /healthz HTTP/1.1\r\n" + H + "Origin: http://127.0.0.1.evil.example\r\n\r\n", 403, "",
       Stamp::absent, origin_refused},
      {"cross-origin preflight",
       "OPTIONS /api/status HTTP/1.1\r\n" + H +
           "Origin: http://evil.example\r\nAccess-Control-Request-Method: POST\r\n\r\n",
       403, "", Stamp::absent, origin_refused},
      // Gateway routes: any method, captures decoded, refused when not UTF-8.
      // The decoded capture is an admitted path; the gateway's bearer check answers.
      {"gateway with an encoded slash", "GET /community/o1/v1%2Fmodels HTTP/1.1\r\n" + H + "\r\n",
       401, "", Stamp::present, community_auth_refused},
      {"gateway OPTIONS", "OPTIONS /community/o1/v1/models HTTP/1.1\r\n" + H + "\r\n", 400, "",
       Stamp::present, json_error("Unsupported community client route")},
      {"gateway capture not UTF-8", "GET /local/%FF HTTP/1.1\r\n" + H + "\r\n", 400, "",
       Stamp::present, std::string(kPathParamNotUtf8)},
      {"provider capture not UTF-8", "GET /providers/nvidia/%FF HTTP/1.1\r\n" + H + "\r\n", 400, "",
       Stamp::present, std::string(kPathParamNotUtf8)},
      {"community",
       "POST /community/abc/v1/chat/completions HTTP/1.1\r\n" + H + "Content-Length: 0\r\n\r\n",
       401, "", Stamp::present, community_auth_refused},
      {"local without a rest", "GET /local HTTP/1.1\r\n" + H + "\r\n", 404, "", Stamp::present, ""},
      {"local with an empty rest", "GET /local/ HTTP/1.1\r\n" + H + "\r\n", 404, "", Stamp::present,
       ""},
      {"provider without a rest", "GET /providers/nvidia HTTP/1.1\r\n" + H + "\r\n", 404, "",
       Stamp::present, ""},
      {"provider with an empty rest", "GET /providers/nvidia/ HTTP/1.1\r\n" + H + "\r\n", 404, "",
       Stamp::present, ""},
  };

  // One App serves every row, but each row opens its own connection. A connection closed or left
  // with unread bytes by one row therefore cannot affect the next.
  App app;
  for (const auto& row : rows) {
    RawClient client(app.port());
    // ASSERT stops the whole table at the first send or read that fails, naming the row.
    ASSERT_TRUE(client.send(app.expand(row.request))) << row.name;
    auto response = client.read_response();
    ASSERT_TRUE(response) << row.name;
    EXPECT_EQ(response->status, row.status) << row.name;
    // A missing Allow header reads as "", matching the table's convention for rows without one.
    EXPECT_EQ(response->header("allow").value_or(""), row.allow) << row.name;
    for (const auto& header : kSecurityHeaders) {
      if (row.stamp == Stamp::present) {
        // Exactly once, so a header stamped twice also fails. Rows marked absent require that none
        // of the four appears.
        EXPECT_EQ(response->count(header.name), 1u) << row.name << ": " << header.name;
        EXPECT_EQ(response->header(header.name), header.value) << row.name;
      } else {
        EXPECT_EQ(response->count(header.name), 0u) << row.name << ": " << header.name;
      }
    }
    EXPECT_EQ(response->body, row.body) << row.name;
  }
}

TEST(App, HeadOfThePageHasItsHeadersAndNoBody) {
  App app;
  RawClient client(app.port());
  // Both requests go out in a single write on one connection, so the health response must start
  // directly after the HEAD response's headers.
  ASSERT_TRUE(client.send(app.expand("HEAD / HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n") +
                          app.expand("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n")));
  auto head = client.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type"), "text/html;charset=utf-8");
  // Content-Length is the size the page would have on GET, although no page bytes are sent.
  EXPECT_EQ(head->header("content-length"), std::to_string(setup_page_document().size()));
  EXPECT_EQ(head->header("cache-control"), "no-store");
  // The next answer follows at once: no page bytes came in between.
  auto next = client.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, health_body());
}

// Two separate connections each fetch the page. Equal bodies show that nothing in the page depends
// on the request, and the search shows the token is not embedded.
TEST(App, ThePageIsTheSameForEveryRequestAndHoldsNoToken) {
  App app;
  std::string bodies[2];
  for (auto& body : bodies) {
    RawClient client(app.port());
    ASSERT_TRUE(client.send(app.expand("GET / HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n")));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    body = response->body;
  }
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(bodies[0].find(kToken), std::string::npos);
}

TEST(App, ARefusedRequestsBodyIsNeverRead) {
  App app;
  const std::string health = app.expand("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n");

  // A client waiting for 100 Continue gets the refusal instead.
  RawClient waiting(app.port());
  // There is no token header, so the answer is 401. The header promises 50 body bytes but none are
  // sent, and the server closes rather than waiting for them.
  ASSERT_TRUE(waiting.send(app.expand(
      "POST /api/import HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nContent-Type: application/json\r\n"
      "Expect: 100-continue\r\nContent-Length: 50\r\n\r\n")));
  auto refused = waiting.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->header("connection"), "close");
  EXPECT_TRUE(waiting.closed_by_server());

  // A body that has not all arrived closes the connection after the
  // refusal; the request hidden in it is never answered.
  RawClient partial(app.port());
  // Content-Length promises 5000 bytes, but only a complete health request follows. Those bytes
  // belong to the unfinished body and must not be parsed as a second request.
  ASSERT_TRUE(partial.send(app.expand("POST /api/import HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n"
                                      "Content-Length: 5000\r\n\r\n") +
                           health));
  auto first = partial.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 401);
  EXPECT_EQ(first->header("connection"), "close");
  // An empty read until close shows that the health request inside the body was never answered.
  EXPECT_EQ(partial.read_until_close(), std::string());

  // A body that came whole is skipped, and the next request is answered.
  RawClient whole(app.port());
  // Content-Length equals the size of one health request. The first copy is therefore skipped as
  // the refused request's body, and the second copy is answered.
  ASSERT_TRUE(whole.send(app.expand("POST /api/import HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n"
                                    "Content-Length: " +
                                    std::to_string(health.size()) + "\r\n\r\n") +
                         health + health));
  auto refusal = whole.read_response();
  auto answer = whole.read_response();
  ASSERT_TRUE(refusal && answer);
  EXPECT_EQ(refusal->status, 401);
  EXPECT_EQ(answer->status, 200);
  // Nothing further arrives within 300 ms, so the skipped body was not also answered as a request.
  EXPECT_EQ(whole.read_available(std::chrono::milliseconds(300)), "");
}

}  // namespace
}  // namespace vlq
