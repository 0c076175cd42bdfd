/*
 * Drives the local gateway end to end over raw HTTP. Each test first saves a local route into the
 * store and vault through select or select_at, then sends hand-built requests to the app port with
 * RawClient. It checks both the answer the client gets and what FakeModelServer recorded.
 * FakeModelServer keeps each request's method, target, headers and body under a mutex and answers
 * with whichever responder was set last. Tests also read state_->routing->gateway_permits to
 * confirm that every finished, refused or abandoned request gives its permit back, so the count
 * returns to 32. ModelListingTest reuses the fixture for the UI-token-guarded /api/local/models
 * listing.
 */
#include "gateway/local/local_gateway.hpp"

#include "store/credential_store.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/table_row.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>
#include <string>

namespace vlq {
namespace {

using namespace std::chrono_literals;
using test::FakeVault;
using test::ScopedEnv;
using test::TempDir;
using test::VaultOp;
namespace fs = std::filesystem;

using test::kToken;
const std::string& kSecret = test::kLocalSecret;
// The runtime key that select writes into the vault when a test asks for one. Tests look for it,
// verbatim or after "Bearer ", in what reached the model server.
const std::string kKey = "runtime-key-000000001";

// A scripted local model server that records what reaches it.
class FakeModelServer {
 public:
  // One captured request. Headers stay in arrival order with repeats, so tests can compare order
  // and count duplicates.
  struct Recorded {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  using Responder = std::function<http::Response()>;

  FakeModelServer()
      : server_([this](http::Request& request) -> http::Awaitable<http::Response> {
          Recorded r;
          r.method = std::string(request.method());
          r.target = std::string(request.target());
          for (const auto field : request.headers())
            r.headers.emplace_back(field.name, field.value);
          (void)co_await http::read_body(request.body(), r.body, 64 * 1024 * 1024);
          // The responder is copied out under the lock and called only after the lock is released.
          // A responder that blocks, such as a gated stream, therefore never stalls respond() or
          // seen().
          Responder responder;
          {
            std::lock_guard lock(mutex_);
            seen_.push_back(std::move(r));
            responder = responder_;
          }
          // With no responder set, every request gets 200 with {"ok":true}.
          co_return responder ? responder() : json(R"({"ok":true})");
        }) {}

  static http::Response json(std::string body, std::uint16_t status = 200) {
    http::Response r;
    r.status = status;
    r.headers.add("content-type", "application/json");
    r.body = http::ResponseBody::bytes(std::move(body));
    return r;
  }

  void respond(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  // Returns a copy, so a test can inspect it while the server keeps recording.
  std::vector<Recorded> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::uint16_t port() const { return server_.port(); }

 private:
  std::mutex mutex_;
  std::vector<Recorded> seen_;
  Responder responder_;
  // Declared last, so it is destroyed before the mutex, vector and responder its handler uses.
  test::TestServer server_;
};

class LocalGatewayTest : public test::AppFixture {
 protected:
  // Saves a local route to the fake model server; with a runtime key when given.
  void select(ClientKind client, std::optional<std::string> key = {},
              std::string model = "local-model") {
    // The base URL ends in /v1, so the gateway's target becomes /v1 followed by what the client
    // sent after /local/v1.
    select_at("http://127.0.0.1:" + std::to_string(upstream_.port()) + "/v1", client,
              std::move(key), std::move(model));
  }
  // Runs the save coroutine on pool_ and blocks until the commit finishes. It holds the store lock
  // for the whole read, modify and commit.
  void select_at(std::string base_url, ClientKind client, std::optional<std::string> key,
                 std::string model) {
    auto save = [&](Store& store) -> Task<void> {
      Store::Locked locked = co_await store.lock();
      Settings copy = clone_settings(locked.state().settings);
      // Only the model ID is filled; the model entry's other six fields stay empty.
      copy.local_selection = LocalSelection{base_url, {model, {}, {}, {}, {}, {}, {}}, client};
      // Cleared on every call, so a select without a key never inherits a binding from an earlier
      // select.
      copy.local_api_key.reset();
      if (key) {
        // The binding is tied to the origin derived from this selection. A key saved here is later
        // refused for any other endpoint.
        auto origin = validate_local_selection(*copy.local_selection);
        EXPECT_TRUE(origin);
        Binding binding = *new_credential_binding("compatible", *origin);
        EXPECT_TRUE(create_vault_credential(vault_, binding, SecretString(*key)));
        copy.local_api_key = binding;
      }
      EXPECT_TRUE(co_await commit_locked(locked, std::move(copy)));
    };
    auto future = boost::asio::co_spawn(pool_, save(*state_->store), boost::asio::use_future);
    // get() rethrows anything the coroutine threw, so a failed save stops the test here.
    future.get();
  }

  // Builds the raw request text. with_auth adds the exported local secret as "Bearer <secret>".
  // Each line of extra_headers must end in CRLF. Content-Length is always sent, even as 0.
  std::string request(const std::string& method, const std::string& path,
                      const std::string& body = "", const std::string& extra_headers = "",
                      bool with_auth = true) {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:18763\r\n";
    if (with_auth) r += "Authorization: Bearer " + kSecret + "\r\n";
    r += extra_headers;
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return r;
  }
  // Opens a fresh connection per call. A HEAD request tells the reader not to wait for a body. On
  // a read failure it records the failure and returns an empty RawResponse so the table loops go
  // on.
  test::RawResponse call(const std::string& raw) {
    test::RawClient client(app_port());
    client.send(raw);
    auto response = client.read_response(raw.starts_with("HEAD "));
    EXPECT_TRUE(response.has_value());
    return response.value_or(test::RawResponse{});
  }
  FakeModelServer upstream_;
};

const std::string kChat = R"({"model":"local-model","messages":[]})";

// Before any route is saved every request gets the configure message. After that the rows show the
// order of checks. Path and method are checked before authentication: a claude path is unknown to
// a codex_toml route. Authentication comes next: a wrong bearer beside a runtime-key header gets
// 401, not 400. The credential-header checks come last, and they match names in any case and
// refuse even empty values.
TEST_F(LocalGatewayTest, RefusalsInTheirOrder) {
  EXPECT_EQ(call(request("GET", "/local/v1/models")).body,
            error("Configure a local model endpoint in VLQ Raduzud first"));
  select(ClientKind::codex_toml);
  struct Row {
    const char* name;
    std::string raw;
    int status;
    std::string_view message;
  };
  const std::string unsupported = "This local client API path or HTTP method is not supported";
  const std::string auth = "Use the connector's exported local client authentication";
  // The bearer must be exactly "Bearer " plus the secret, and it must be in the first
  // Authorization field.
  const Row rows[] = {
      {"POST on the models path", request("POST", "/local/v1/models"), 404, unsupported},
      {"GET on responses", request("GET", "/local/v1/responses"), 404, unsupported},
      {"HEAD on models", request("HEAD", "/local/v1/models"), 404, unsupported},
      {"trailing slash", request("POST", "/local/v1/responses/", kChat), 404, unsupported},
      {"claude path for codex", request("POST", "/local/claude/v1/messages", kChat), 404,
       unsupported},
      {"lower-case bearer",
       request("GET", "/local/v1/models", "", "Authorization: bearer " + kSecret + "\r\n", false),
       401, auth},
      {"two spaces",
       request("GET", "/local/v1/models", "", "Authorization: Bearer  " + kSecret + "\r\n", false),
       401, auth},
      {"secret alone",
       request("GET", "/local/v1/models", "", "Authorization: " + kSecret + "\r\n", false), 401,
       auth},
      {"right value only in a second header",
       request("GET", "/local/v1/models", "",
               "Authorization: Bearer x\r\nAuthorization: Bearer " + kSecret + "\r\n", false),
       401, auth},
      {"wrong bearer and a runtime key header",
       request("GET", "/local/v1/models", "", "Authorization: Bearer x\r\nX-Api-Key: k\r\n", false),
       401, auth},
      {"runtime key header, empty, mixed case",
       request("GET", "/local/v1/models", "", "X-API-Key:\r\n"), 400,
       "Local runtime credentials are loaded only from this connector's OS vault"},
      {"api-key", request("GET", "/local/v1/models", "", "api-key: k\r\n"), 400,
       "Local runtime credentials are loaded only from this connector's OS vault"},
      {"provider credential",
       request("GET", "/local/v1/models", "", "x-nvidia-upstream-key: k\r\n"), 400,
       "Provider credentials are saved only in this connector's OS vault"},
      {"envelope", request("GET", "/local/v1/models", "", "x-vlq-provider-envelope: e\r\n"), 400,
       "Provider credentials are saved only in this connector's OS vault"},
  };
  for (const Row& row : rows) {
    auto r = call(row.raw);
    EXPECT_EQ(r.status, row.status) << row.name;
    // A HEAD answer carries no body.
    EXPECT_EQ(r.body, row.raw.starts_with("HEAD ") ? "" : error(row.message)) << row.name;
  }
  // None of the refused requests reached the model server, and none kept a permit.
  EXPECT_TRUE(upstream_.seen().empty());
  EXPECT_EQ(state_->routing->gateway_permits.available(), 32);
}

// An object whose string "model" equals the selected model exactly is forwarded. A body that is
// not an object, or whose model is missing, not a string or in another case, gets the wrong-model
// message. Malformed JSON, a trailing comma or a number out of double range gets the invalid-body
// message. With duplicate keys the last "model" decides, as the last two rows show.
TEST_F(LocalGatewayTest, TheBodyMustNameTheSelectedModel) {
  select(ClientKind::hermes);
  const std::string invalid =
      "Local inference requests must contain a valid JSON body naming the exact selected model";
  const std::string wrong = "The request must name the exact model selected in VLQ Raduzud";
  struct Row {
    std::string body;
    int status;
    std::string message;  // empty: forwarded
  };
  const Row rows[] = {
      {"[]", 400, wrong},
      {R"({"messages":[]})", 400, wrong},
      {R"({"model":5})", 400, wrong},
      {R"({"model":"Local-model"})", 400, wrong},
      {R"({"model":"local-model",})", 400, invalid},
      {"not json", 400, invalid},
      {R"({"model":"local-model","x":1e400})", 400, invalid},
      {R"({"model":"other","model":"local-model"})", 200, ""},
      {R"({"model":"local-model","model":"other"})", 400, wrong},
  };
  for (const Row& row : rows) {
    auto r = call(request("POST", "/local/v1/chat/completions", row.body,
                          "Content-Type: application/json\r\n"));
    EXPECT_EQ(r.status, row.status) << row.body;
    if (!row.message.empty()) {
      EXPECT_EQ(r.body, error(row.message)) << row.body;
    }
  }
  // A models request's body is not looked at.
  EXPECT_EQ(call(request("GET", "/local/v1/models", "not json")).status, 200);
}

TEST_F(LocalGatewayTest, ExactlyTheChosenHeadersQueryAndBodyGoUpstream) {
  select(ClientKind::hermes);
  // Cookie and X-Custom are sent here only to show that they are dropped.
  auto r = call(request("POST", "/local/v1/chat/completions?beta=true&x=%2F", kChat,
                        "Cookie: c=1\r\nOpenAI-Beta: b\r\nAccept: "
                        "text/event-stream\r\nContent-Type: application/json\r\n"
                        "X-Custom: y\r\nAccept-Encoding: gzip\r\n"));
  ASSERT_EQ(r.status, 200);
  auto seen = upstream_.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The query string is passed on undecoded, %2F included.
  EXPECT_EQ(seen[0].target, "/v1/chat/completions?beta=true&x=%2F");
  EXPECT_EQ(seen[0].body, kChat);
  std::vector<std::string> names;
  for (const auto& [name, value] : seen[0].headers) {
    // host and content-length are left out because the gateway writes them for the new request.
    if (name != "host" && name != "content-length") names.push_back(name + ": " + value);
  }
  // The kept headers come out in the gateway's own order, not the client's. The client sent
  // OpenAI-Beta before Accept.
  EXPECT_EQ(names,
            (std::vector<std::string>{"content-type: application/json", "accept: text/event-stream",
                                      "accept-encoding: gzip", "openai-beta: b"}));

  call(request("GET", "/local/v1/models?"));
  // A bare trailing "?" is kept as sent.
  EXPECT_EQ(upstream_.seen().back().target, "/v1/models?");
  // The capture is decoded before the route table is consulted.
  ASSERT_EQ(call(request("GET", "/local/v1%2Fmodels")).status, 200);
  // %2F in the path was decoded to "/" before the route was matched, so the request was served as
  // the models path.
  EXPECT_EQ(upstream_.seen().back().target, "/v1/models");
}

// The hermes and codex_toml routes carry the key as "Authorization: Bearer <key>", and claude_code
// carries it raw in x-api-key. Exactly one value of the chosen header reaches the server.
TEST_F(LocalGatewayTest, TheRuntimeKeyGoesInTheClientsOwnHeader) {
  struct Row {
    ClientKind client;
    std::string path;
    std::string header;
    std::string value;
  };
  const Row rows[] = {
      {ClientKind::hermes, "/local/v1/models", "authorization", "Bearer " + kKey},
      {ClientKind::codex_toml, "/local/v1/models", "authorization", "Bearer " + kKey},
      {ClientKind::claude_code, "/local/claude/v1/messages", "x-api-key", kKey},
  };
  for (const Row& row : rows) {
    select(row.client, kKey);
    // The models path is GET-only; the other rows' paths take POST with a body naming the model.
    ASSERT_EQ(
        call(request(row.path == "/local/v1/models" ? "GET" : "POST", row.path, kChat)).status,
        200);
    const auto seen = upstream_.seen().back();
    std::vector<std::string> values;
    for (const auto& [name, value] : seen.headers) {
      if (name == row.header) values.push_back(value);
    }
    EXPECT_EQ(values, std::vector<std::string>{row.value});
  }
}

// The status, body and repeated headers are relayed. set-cookie is stripped, and cache-control:
// no-store is added. A 301 is passed back as it came, not followed.
TEST_F(LocalGatewayTest, UpstreamAnswersAreRelayedAsTheyCame) {
  select(ClientKind::codex_toml);
  upstream_.respond([] {
    http::Response r = FakeModelServer::json(R"({"error":"boom"})", 500);
    r.headers.add("set-cookie", "s=1");
    r.headers.add("x-one", "1");
    r.headers.add("x-one", "2");
    return r;
  });
  auto failed = call(request("GET", "/local/v1/models"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"boom"})");
  EXPECT_EQ(failed.count("set-cookie"), 0u);
  EXPECT_EQ(failed.count("x-one"), 2u);
  EXPECT_EQ(failed.header("cache-control"), std::optional<std::string>("no-store"));

  upstream_.respond([] {
    http::Response r;
    r.status = 301;
    r.headers.add("location", "http://127.0.0.1:1/elsewhere");
    return r;
  });
  EXPECT_EQ(call(request("GET", "/local/v1/models")).status, 301);
}

// A model server that frames its answer both ways: the body is read by its
// coding, and the content-length beside it, which disagrees, is not relayed
// (the server would frame the relayed body by it and cut it off).
TEST_F(LocalGatewayTest, AnAnswerFramedBothWaysArrivesWhole) {
  // A FakeUpstream stands in for FakeModelServer here because it can script the raw framing of the
  // answer.
  test::FakeUpstream model(
      [](const test::RecordedRequest&) { return test::answer_framed_both_ways(); });
  select_at(model.url("/v1"), ClientKind::hermes, std::nullopt, "local-model");
  expect_framed_both_ways_relayed_whole(request("POST", "/local/v1/chat/completions", kChat));
}

// Each chunk is sent on as it arrives rather than buffered. The script spaces chunks 150 ms apart,
// and the test asks for at least 100 ms between arrivals, leaving 50 ms of slack for scheduling.
TEST_F(LocalGatewayTest, ChunksKeepTheirSpacing) {
  select(ClientKind::hermes);
  upstream_.respond([] {
    return test::stream_response(std::make_unique<test::ScriptStream>(
        std::vector<test::StreamStep>{test::data("data: 1\n\n"), test::data("data: 2\n\n", 150ms),
                                      test::data("data: 3\n\n", 150ms), test::end()},
        test::make_flag()));
  });
  test::RawClient client(app_port());
  client.send(request("POST", "/local/v1/chat/completions", kChat));
  auto head = client.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::string text;
  for (;;) {
    // An empty chunk is the terminating zero-length chunk; a missing one means the connection
    // broke, and the test fails.
    auto chunk = client.read_chunk();
    ASSERT_TRUE(chunk);
    if (chunk->empty()) break;
    text += *chunk;
    arrivals.push_back(std::chrono::steady_clock::now());
  }
  EXPECT_EQ(text, "data: 1\n\ndata: 2\n\ndata: 3\n\n");
  ASSERT_EQ(arrivals.size(), 3u);
  EXPECT_GE(arrivals[1] - arrivals[0], 100ms);
  EXPECT_GE(arrivals[2] - arrivals[1], 100ms);
  // The permit comes back only once the stream has ended, so the test polls for it.
  EXPECT_TRUE(test::eventually([&] { return state_->routing->gateway_permits.available() == 32; }));
}

// Thirty-two open streams hold every permit. The 33rd request is refused with 429 and no
// retry-after. One client leaving mid-stream frees exactly one permit, and that permit serves a
// short request and comes back.
TEST_F(LocalGatewayTest, AllPermitsOutMeans429AndADepartingClientGivesOneBack) {
  select(ClientKind::hermes);
  auto gate = test::make_flag();
  // Every stream shares the one gate, so all of them stop after "first" until the test opens it.
  upstream_.respond([gate] {
    return test::stream_response(std::make_unique<test::ScriptStream>(
        std::vector<test::StreamStep>{test::data("first"), test::gated("rest", gate), test::end()},
        test::make_flag()));
  });
  std::vector<std::unique_ptr<test::RawClient>> open;
  for (int i = 0; i < 32; ++i) {
    open.push_back(std::make_unique<test::RawClient>(app_port()));
    open.back()->send(request("POST", "/local/v1/chat/completions", kChat));
    // Waiting for the head makes sure this request holds its permit before the next one opens.
    auto head = open.back()->read_head();
    ASSERT_TRUE(head) << i;
  }
  auto refused = call(request("POST", "/local/v1/chat/completions", kChat));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(
      refused.body,
      error("The local connector is at its 32-request limit; wait for a current stream to finish"));
  EXPECT_FALSE(refused.header("retry-after"));

  open.pop_back();  // the client goes away mid-stream
  EXPECT_TRUE(test::eventually([&] { return state_->routing->gateway_permits.available() == 1; }));
  // A plain JSON answer, so this request is not stuck behind the gate.
  upstream_.respond([] { return FakeModelServer::json("{}"); });
  EXPECT_EQ(call(request("GET", "/local/v1/models")).status, 200);
  gate->store(true);
  open.clear();
  // The gate is opened before the clients close, so the held upstream streams can end and their
  // permits come back.
  EXPECT_TRUE(test::eventually([&] { return state_->routing->gateway_permits.available() == 32; }));
}

TEST_F(LocalGatewayTest, BodyLimitUpstreamFailuresAndTimeouts) {
  select(ClientKind::hermes);
  // Exactly the limit passes; one byte more is refused.
  std::string exact = R"({"model":"local-model","pad":")";
  // Padding = limit − prefix length − 2, the 2 being the closing quote and brace. The body is then
  // exactly LOCAL_BODY_LIMIT bytes and still valid JSON.
  exact += std::string(LOCAL_BODY_LIMIT - exact.size() - 2, 'x');
  exact += "\"}";
  ASSERT_EQ(exact.size(), LOCAL_BODY_LIMIT);
  EXPECT_EQ(call(request("POST", "/local/v1/chat/completions", exact)).status, 200);
  EXPECT_EQ(upstream_.seen().back().body.size(), LOCAL_BODY_LIMIT);
  // A trailing space keeps the JSON valid, so only the size can cause this refusal.
  EXPECT_EQ(call(request("POST", "/local/v1/chat/completions", exact + " ")).body,
            error("Local client request exceeds 8 MiB or was interrupted"));

  // A break in mid-body breaks the relayed answer off.
  upstream_.respond([] {
    return test::stream_response(std::make_unique<test::ScriptStream>(
        std::vector<test::StreamStep>{test::data("partial"), test::error()}, test::make_flag()));
  });
  {
    test::RawClient client(app_port());
    client.send(request("POST", "/local/v1/chat/completions", kChat));
    ASSERT_TRUE(client.read_head());
    // Head and first chunk arrive; then the connection ends without a terminating chunk, so the
    // client can tell the body was cut short.
    EXPECT_EQ(client.read_chunk(), std::optional<std::string>("partial"));
    EXPECT_FALSE(client.read_chunk()) << "no final chunk";
  }

  // A stall after the head is cut off by the total limit.
  state_->local_limits.upstream = 300ms;
  auto gate = test::make_flag();
  upstream_.respond([gate] {
    return test::stream_response(std::make_unique<test::ScriptStream>(
        std::vector<test::StreamStep>{test::data("a"), test::gated("b", gate), test::end()},
        test::make_flag()));
  });
  {
    test::RawClient client(app_port());
    client.send(request("POST", "/local/v1/chat/completions", kChat));
    ASSERT_TRUE(client.read_head());
    EXPECT_EQ(client.read_chunk(), std::optional<std::string>("a"));
    EXPECT_FALSE(client.read_chunk());
  }
  // Opening the gate lets the abandoned upstream script finish, so the permit count can return to
  // 32.
  gate->store(true);
  EXPECT_TRUE(test::eventually([&] { return state_->routing->gateway_permits.available() == 32; }));

  // Nothing listening.
  select_at("http://127.0.0.1:1/v1", ClientKind::hermes, std::nullopt, "local-model");
  EXPECT_EQ(call(request("GET", "/local/v1/models")).body,
            error("The selected local model endpoint did not respond; this connector did not retry "
                  "or contact VLQ"));
}

// A saved key that cannot be read is never replaced by another or by none.
TEST_F(LocalGatewayTest, AnUnreadableRuntimeKeyRefusesTheRequest) {
  // Both rows break the saved key after select has stored it. The first deletes the vault entry.
  // The second overwrites it with a well-formed record whose secret holds a tab. Each gets the
  // same 401, and nothing reaches the server.
  const test::Row<std::function<void(const Binding&)>, std::string_view> rows[] = {
      {"the entry is gone",
       [&](const Binding& key) { ASSERT_TRUE(delete_vault_credential(vault_, key)); },
       "The local runtime key is unavailable in the OS vault; no fallback was used"},
      // A stored key that is not a valid header value fails the vault
      // layer's read-back check, before the gateway's own header check.
      {"the stored key holds a tab",
       [&](const Binding& key) {
         vault_.put(key.entry, encode_vault_record(Record{1, clone_binding(key),
                                                          SecretString("runtime\tkey-000000001")})
                                   .view());
       },
       "The local runtime key is unavailable in the OS vault; no fallback was used"},
  };
  for (const auto& row : rows) {
    select(ClientKind::hermes, kKey);
    // Applied to the binding select just saved.
    row.input(*settings()->local_api_key);
    auto r = call(request("POST", "/local/v1/chat/completions", kChat));
    EXPECT_EQ(r.status, 401) << row.name;
    EXPECT_EQ(r.body, error(row.expected)) << row.name;
  }
  EXPECT_TRUE(upstream_.seen().empty());
}

// The route, model and endpoint come from the settings as they were when
// the request came; the runtime key binding from the settings as they are
// once its body has been read. The change is made while the gateway waits
// for the rest of the body.
TEST_F(LocalGatewayTest, AChangeDuringTheBodyChangesOnlyTheKey) {
  // A second server that no request in this test may reach. Its empty log shows that the endpoint
  // was fixed before the change.
  FakeModelServer other;
  const std::string other_url = "http://127.0.0.1:" + std::to_string(other.port()) + "/v1";
  struct Expected {
    int status;
    std::string_view error;                  // empty: relayed to upstream_
    std::vector<std::string> authorization;  // what reached upstream_
  };
  // Row one changes the endpoint, client and model but still reaches upstream_ with no key. Row
  // two's key, read after the body, is sent as a Bearer value, the hermes header, because the
  // route still comes from the earlier settings. Row three's key is bound to another origin, so
  // the request is refused before any vault read.
  const test::Row<std::function<void()>, Expected> rows[] = {
      {"another endpoint, client and model, no key",
       [&] { select_at(other_url, ClientKind::codex_toml, std::nullopt, "other-model"); },
       {200, {}, {}}},
      {"the same endpoint with a key, another client and model",
       [&] { select(ClientKind::claude_code, kKey, "other-model"); },
       {200, {}, {"Bearer " + kKey}}},
      {"a key bound to another endpoint",
       [&] { select_at(other_url, ClientKind::hermes, kKey, "local-model"); },
       {401, "The saved local runtime key belongs to a different endpoint", {}}},
  };
  const std::string raw = request("POST", "/local/v1/chat/completions", kChat);
  // The last four bytes of the body are held back, so the gateway has the head and waits for the
  // rest.
  const std::size_t split = raw.size() - 4;
  for (const auto& row : rows) {
    // Each row starts from a hermes route to upstream_ with no key, and waits for any earlier
    // request's permit to come back.
    select(ClientKind::hermes);
    ASSERT_TRUE(
        test::eventually([&] { return state_->routing->gateway_permits.available() == 32; }));
    const std::size_t seen = upstream_.seen().size();
    test::RawClient client(app_port());
    ASSERT_TRUE(client.send(raw.substr(0, split)));
    // The permit is taken after the first look and before the body is read.
    ASSERT_TRUE(test::eventually([&] {
      // Thirty-one shows that the gateway has taken this request's permit and is now waiting for
      // the body.
      return state_->routing->gateway_permits.available() == 31;
    })) << row.name;
    row.input();
    // Counted after row.input(), so reads made while saving the new key are left out.
    const int reads = vault_.calls(VaultOp::read);
    ASSERT_TRUE(client.send(raw.substr(split)));
    auto r = client.read_response();
    ASSERT_TRUE(r) << row.name;
    EXPECT_EQ(r->status, row.expected.status) << row.name;
    EXPECT_TRUE(other.seen().empty()) << row.name;
    if (!row.expected.error.empty()) {
      EXPECT_EQ(r->body, error(row.expected.error)) << row.name;
      EXPECT_EQ(upstream_.seen().size(), seen) << row.name;
      EXPECT_EQ(vault_.calls(VaultOp::read), reads) << row.name << ": the vault is not read";
      continue;
    }
    ASSERT_EQ(upstream_.seen().size(), seen + 1) << row.name;
    const auto sent = upstream_.seen().back();
    EXPECT_EQ(sent.target, "/v1/chat/completions") << row.name;
    EXPECT_EQ(sent.body, kChat) << row.name;
    std::vector<std::string> authorization;
    for (const auto& [name, value] : sent.headers) {
      if (name == "authorization") authorization.push_back(value);
      // An x-api-key here would mean the later claude_code settings had chosen the header.
      EXPECT_NE(name, "x-api-key") << row.name;
    }
    EXPECT_EQ(authorization, row.expected.authorization) << row.name;
  }
}

// --- the model listing ------------------------------------------------------

class ModelListingTest : public LocalGatewayTest {
 protected:
  // Uses the UI token header and no bearer secret, unlike the gateway requests.
  test::RawResponse list() {
    return call("GET /api/local/models HTTP/1.1\r\nHost: 127.0.0.1:18763\r\nX-Vlq-Ui-Token: " +
                kToken + "\r\n\r\n");
  }
};

// With no route the listing asks for one. A claude_code route is refused because it has no model
// discovery. For a hermes route, each element's string "id" is taken, else its string "name";
// other values are skipped. A data object is not read, while a models array beside it is. A
// top-level array yields nothing. Duplicates and empty IDs are kept as they are.
TEST_F(ModelListingTest, ElementRules) {
  EXPECT_EQ(list().body, error("Configure a local model endpoint first"));
  select(ClientKind::claude_code);
  EXPECT_EQ(
      list().body,
      error("Enter the exact model ID for an Anthropic Messages-compatible runtime; this API does "
            "not expose OpenAI model discovery"));
  select(ClientKind::hermes, kKey);
  struct Row {
    std::string listing;
    std::string answer;
  };
  // In the first listing, {"id":5,"name":"c"} and "d" are skipped, and "e" wins over "f". That
  // leaves a, b and e, so the count is 3.
  const Row rows[] = {
      {R"({"data":[{"id":"a"},{"name":"b"},{"id":5,"name":"c"},"d",{"id":"e","name":"f"}]})",
       R"({"count":3,"models":["a","b","e"]})"},
      {R"({"data":{"id":"z"},"models":[{"name":"x"}]})", R"({"count":1,"models":["x"]})"},
      {R"({"other":1})", R"({"count":0,"models":[]})"},
      {R"([{"id":"a"}])", R"({"count":0,"models":[]})"},
      {R"({"data":[{"id":"a"},{"id":"a"},{"id":""}]})", R"({"count":3,"models":["a","a",""]})"},
  };
  for (const Row& row : rows) {
    upstream_.respond([row] { return FakeModelServer::json(row.listing); });
    auto r = list();
    EXPECT_EQ(r.status, 200) << row.listing;
    EXPECT_EQ(r.body, row.answer) << row.listing;
  }
  // The listing went to the base URL plus /models, carrying the saved key as a Bearer value.
  EXPECT_EQ(upstream_.seen().back().target, "/v1/models");
  const auto last = upstream_.seen().back();
  bool bearer = false;
  for (const auto& [name, value] : last.headers)
    bearer |= name == "authorization" && value == "Bearer " + kKey;
  EXPECT_TRUE(bearer);
}

// A listing whose client has gone is dropped with its upstream call, long
// before the listing's own time limit.
TEST_F(ModelListingTest, EndsWithItsClient) {
  // This upstream takes the request and never answers. The client leaves as soon as the upstream
  // has seen it, and the gateway must close its own upstream connection within 5 s.
  test::FakeUpstream held(
      [](const test::RecordedRequest&) -> test::Script { return {test::Step::hold()}; });
  select_at(held.url("/v1"), ClientKind::hermes, std::nullopt, "local-model");
  {
    test::RawClient client(app_port());
    client.send("GET /api/local/models HTTP/1.1\r\nHost: 127.0.0.1:18763\r\nX-Vlq-Ui-Token: " +
                kToken + "\r\n\r\n");
    ASSERT_TRUE(test::eventually([&] { return held.requests().size() == 1; }));
  }
  EXPECT_TRUE(held.wait_for_client_closes(1, std::chrono::seconds(5)));
}

// An empty 200 body and a 204 both count as invalid JSON. A non-2xx status, a 301 included, is
// reported by its number and not followed. A body that breaks mid-stream is reported as
// interrupted.
TEST_F(ModelListingTest, Failures) {
  select(ClientKind::codex_toml);
  struct Row {
    const char* name;
    std::function<http::Response()> respond;
    std::string message;
  };
  const Row rows[] = {
      {"empty body", [] { return FakeModelServer::json(""); },
       "Local model listing is not valid JSON"},
      {"204", [] { return http::Response::empty(204); }, "Local model listing is not valid JSON"},
      {"500", [] { return FakeModelServer::json("{}", 500); },
       "Local model listing returned HTTP 500"},
      {"301",
       [] {
         http::Response r = http::Response::empty(301);
         r.headers.add("location", "/x");
         return r;
       },
       "Local model listing returned HTTP 301"},
      {"broken body",
       [] {
         return test::stream_response(std::make_unique<test::ScriptStream>(
             std::vector<test::StreamStep>{test::data("{\"data\":"), test::error()},
             test::make_flag()));
       },
       "Local model listing response was interrupted"},
  };
  for (const Row& row : rows) {
    upstream_.respond(row.respond);
    EXPECT_EQ(list().body, error(row.message)) << row.name;
  }
  // Exactly the limit is read; one byte more is refused.
  state_->local_limits.listing_body = 32;
  std::string exact = R"({"data":[{"id":"m"}]})";
  // The prefix is 21 bytes, so 11 trailing spaces make it exactly 32 and still valid JSON.
  exact += std::string(32 - exact.size(), ' ');
  upstream_.respond([exact] { return FakeModelServer::json(exact); });
  EXPECT_EQ(list().body, R"({"count":1,"models":["m"]})");
  upstream_.respond([exact] { return FakeModelServer::json(exact + " "); });
  // The refusal's text stays the same whatever listing_body is set to.
  EXPECT_EQ(list().body, error("Local model listing exceeds 1 MiB"));
}

// An endpoint with nothing listening gets 502. A deleted key entry gets 401 before any request is
// made, which is why upstream_ stays empty for both rows.
TEST_F(ModelListingTest, UnreachableServerAndUnavailableKey) {
  struct Expected {
    int status;
    std::string_view message;
  };
  const test::Row<std::function<void()>, Expected> rows[] = {
      {"nothing listening",
       [&] { select_at("http://127.0.0.1:1/v1", ClientKind::hermes, std::nullopt, "m"); },
       {502, "Could not reach the selected loopback model API; no inference was sent"}},
      {"the key's entry is gone",
       [&] {
         select(ClientKind::codex_toml, kKey);
         ASSERT_TRUE(delete_vault_credential(vault_, *settings()->local_api_key));
       },
       {401, "Local runtime key is unavailable in the OS vault"}},
  };
  for (const auto& row : rows) {
    row.input();
    auto r = list();
    EXPECT_EQ(r.status, row.expected.status) << row.name;
    EXPECT_EQ(r.body, error(row.expected.message)) << row.name;
  }
  EXPECT_TRUE(upstream_.seen().empty());
}

// Without a saved key the listing sends no Authorization field at all. With one it sends exactly
// one Bearer value.
TEST_F(ModelListingTest, AuthorizationIsTheSavedKeyOrNothing) {
  const test::Row<std::optional<std::string>, std::vector<std::string>> rows[] = {
      {"no key", std::nullopt, {}},
      {"a key", kKey, {"Bearer " + kKey}},
  };
  for (const auto& row : rows) {
    select(ClientKind::hermes, row.input);
    ASSERT_EQ(list().status, 200) << row.name;
    const auto sent = upstream_.seen().back();
    std::vector<std::string> authorization;
    for (const auto& [name, value] : sent.headers) {
      if (name == "authorization") authorization.push_back(value);
    }
    EXPECT_EQ(authorization, row.expected) << row.name;
  }
}

}  // namespace
}  // namespace vlq
