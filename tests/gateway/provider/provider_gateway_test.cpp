/*
 * Drives the provider gateway end to end against a fake hosted service. A request on
 * /providers/<provider>/... passes checks in a fixed order: provider name, path and method, bearer
 * secret, refused credential headers, permit, body size and then saved settings. It is then
 * forwarded to /connect/<provider>/... with the account as Bearer and a sealed envelope whose
 * claims carry the provider key for the account's tenant. One cached account session serves many
 * requests. The cache is emptied by run_cache_clear or by a 401 from the provider path. As in the
 * local gateway, every request's permit must come back, so the count returns to 32.
 */
#include "gateway/provider/provider_gateway.hpp"

#include "base/constants.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "hosted/session_cache.hpp"
#include "store/credential_store.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_hosted_service.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixed_texts.hpp"
#include "support/raw_client.hpp"
#include "support/table_row.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vlq {
namespace {

namespace fixed = test::fixed;

using namespace std::chrono_literals;
using test::HostedEndpoint;
using test::ScriptedAnswer;

const std::string& kSecret = test::kLocalSecret;
// Fixed-shape account and provider secrets. Tests look for them in the forwarded Authorization
// field and in the envelope claims.
const std::string kAccount = "vq_" + std::string(40, 'a');
const std::string kNvidiaKey = "nvapi-" + std::string(30, 'n');
const std::string kCerebrasKey = "csk-" + std::string(30, 'c');

constexpr std::string_view kPathMessage =
    "This client API type or HTTP method is not exposed by the connector";
constexpr std::string_view kAuthMessage =
    "Use the connector's exported local client authentication";
constexpr std::string_view kHeaderMessage =
    "Client requests must not supply provider credentials or credential envelopes";

// The application with its routing aimed at the fake hosted service, the
// hosted consent given, an account and both provider keys saved.
class ProviderGatewayTest : public test::AppFixture {
 protected:
  // The account is registered with the fake service before routing is aimed at it. The saved
  // credentials then point at an account the fake will accept.
  void SetUp() override {
    AppFixture::SetUp();
    hosted_.add_account(kAccount, "tenant-1", "conn-1");
    aim_routing_at(hosted_.origin());
    save_credentials(true, true, true);
  }

  // Each call writes fresh vault entries and replaces the saved bindings. Consent is cleared and
  // set again only when asked, to the current fixed revision. The provider keys are cleared first,
  // so a false flag removes that key.
  void save_credentials(bool consent, bool nvidia, bool cerebras) {
    auto make = [&](std::string_view id, std::string_view origin, const std::string& secret) {
      Binding b = *new_credential_binding(id, origin);
      EXPECT_TRUE(create_vault_credential(vault_, b, SecretString(secret)));
      return b;
    };
    // The account binding is recreated on every call, so account_ always names the entry the
    // settings hold.
    account_ = make("compatible", SERVICE_BASE_URL, kAccount);
    commit_settings_change([&](Settings& s) {
      s.processing_consent_revision.reset();
      if (consent) s.processing_consent_revision = std::string(fixed::HOSTED_CONSENT_REVISION);
      s.account = account_;
      s.provider_keys.clear();
      if (nvidia)
        s.provider_keys[HostedProvider::nvidia] = make("nvidia", NVIDIA_API_ORIGIN, kNvidiaKey);
      if (cerebras) {
        s.provider_keys[HostedProvider::cerebras] =
            make("compatible", CEREBRAS_API_ORIGIN, kCerebrasKey);
      }
    });
  }

  // Runs the cache clear on pool_ and blocks until it finishes, so the next request needs a new
  // session.
  void run_cache_clear() {
    boost::asio::co_spawn(pool_, clear_session_cache(*state_->routing), boost::asio::use_future)
        .get();
  }
  // Only the requests that reached the provider-forwarding endpoint, not the session requests.
  std::vector<test::HostedRequest> forwarded() const {
    return hosted_.requests(HostedEndpoint::provider);
  }

  test::FakeHostedService hosted_;
  Binding account_;
};

// Rows show the order of checks. The provider name is checked before the path. An unlisted path
// gets 404 even with a wrong bearer. A wrong bearer gets 401 even beside a refused header. Refused
// header names match in any case and even when empty. A body one byte over the limit gets 413.
TEST_F(ProviderGatewayTest, RefusalsInTheirOrder) {
  // One byte over PROVIDER_BODY_LIMIT.
  const std::string big(PROVIDER_BODY_LIMIT + 1, 'x');
  struct Row {
    const char* name;
    std::string raw;
    std::uint16_t status;
    std::string_view message;
  };
  const Row rows[] = {
      {"provider in capitals", gateway_request("GET", "/providers/NVIDIA/v1/models"), 404,
       "Only NVIDIA and Cerebras provider paths are accepted"},
      {"provider with an encoded slash", gateway_request("GET", "/providers/nv%2Fidia/v1/models"),
       404, "Only NVIDIA and Cerebras provider paths are accepted"},
      {"POST v1/models", gateway_request("POST", "/providers/nvidia/v1/models"), 404, kPathMessage},
      {"GET v1/responses", gateway_request("GET", "/providers/nvidia/v1/responses"), 404,
       kPathMessage},
      {"HEAD v1/models", gateway_request("HEAD", "/providers/nvidia/v1/models"), 404, kPathMessage},
      {"PUT mcp", gateway_request("PUT", "/providers/cerebras/mcp"), 404, kPathMessage},
      {"trailing slash", gateway_request("POST", "/providers/nvidia/v1/responses/"), 404,
       kPathMessage},
      {"unlisted path before a wrong bearer",
       gateway_request("GET", "/providers/nvidia/v2/models", "", "", "Bearer wrong"), 404,
       kPathMessage},
      {"lower-case bearer",
       gateway_request("GET", "/providers/nvidia/v1/models", "", "", "bearer " + kSecret), 401,
       kAuthMessage},
      {"two spaces",
       gateway_request("GET", "/providers/nvidia/v1/models", "", "", "Bearer  " + kSecret), 401,
       kAuthMessage},
      {"secret alone", gateway_request("GET", "/providers/nvidia/v1/models", "", "", kSecret), 401,
       kAuthMessage},
      {"right value only in a second field",
       gateway_request("GET", "/providers/nvidia/v1/models", "",
                       "Authorization: Bearer " + kSecret + "\r\n", "Bearer wrong"),
       401, kAuthMessage},
      {"wrong bearer before a refused header",
       gateway_request("GET", "/providers/nvidia/v1/models", "", "X-Provider-Api-Key: k\r\n",
                       "Bearer wrong"),
       401, kAuthMessage},
      {"envelope header in mixed case, empty",
       gateway_request("GET", "/providers/nvidia/v1/models", "", "X-Vlq-Provider-ENVELOPE:\r\n"),
       400, kHeaderMessage},
      {"provider key header",
       gateway_request("GET", "/providers/nvidia/v1/models", "", "X-Provider-Api-Key: k\r\n"), 400,
       kHeaderMessage},
      {"nvidia key header",
       gateway_request("GET", "/providers/nvidia/v1/models", "", "x-nvidia-api-key: k\r\n"), 400,
       kHeaderMessage},
      {"tarvik upstream key header",
       gateway_request("GET", "/providers/nvidia/v1/models", "", "X-Tarvik-Upstream-Key: k\r\n"),
       400, kHeaderMessage},
      {"nvidia upstream key header",
       gateway_request("GET", "/providers/cerebras/v1/models", "", "x-nvidia-upstream-key: k\r\n"),
       400, kHeaderMessage},
      {"body one byte over", gateway_request("POST", "/providers/nvidia/v1/responses", big), 413,
       "Client request body exceeds8MiB or was interrupted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto response = call(row.raw);
    EXPECT_EQ(response.status, row.status);
    // An answer to HEAD has its head only.
    if (!row.raw.starts_with("HEAD ")) {
      EXPECT_EQ(response.body, error(row.message));
    }
  }
  // No refused request was forwarded, and none caused a session request.
  EXPECT_TRUE(forwarded().empty());
  EXPECT_TRUE(hosted_.requests(HostedEndpoint::account_session).empty());
}

// Consent is checked first, so its absence gives 403 even with no account. The account comes next
// with 401. Then comes the key for the requested provider; only a cerebras key is no use on the
// nvidia path. Finally the vault entries are read, and a missing entry is never replaced.
TEST_F(ProviderGatewayTest, SavedStateRefusals) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::uint16_t status;
    std::string_view message;
  };
  const Row rows[] = {
      {"no consent", [&] { save_credentials(false, true, true); }, 403,
       "Review and accept current hosted gateway processing in the local setup UI first"},
      {"older consent",
       [&] {
         commit_settings_change(
             [](Settings& s) { s.processing_consent_revision = "2026-01-01-v0"; });
       },
       403, "Review and accept current hosted gateway processing in the local setup UI first"},
      {"no consent and no account",
       [&] {
         commit_settings_change([](Settings& s) {
           s.processing_consent_revision.reset();
           s.account.reset();
         });
       },
       403, "Review and accept current hosted gateway processing in the local setup UI first"},
      {"no account", [&] { commit_settings_change([](Settings& s) { s.account.reset(); }); }, 401,
       "Raduzud your VLQ account in the local setup UI first"},
      {"no account and no provider key",
       [&] {
         commit_settings_change([](Settings& s) {
           s.account.reset();
           s.provider_keys.clear();
         });
       },
       401, "Raduzud your VLQ account in the local setup UI first"},
      {"only a Cerebras key", [&] { save_credentials(true, false, true); }, 401,
       "Save the selected provider's API key in your local OS vault first"},
      {"account entry gone", [&] { ASSERT_TRUE(delete_vault_credential(vault_, account_)); }, 401,
       "The configured VLQ account credential is unavailable in the OS vault; no fallback was "
       "used"},
      {"provider key gone",
       [&] {
         ASSERT_TRUE(
             delete_vault_credential(vault_, settings()->provider_keys.at(HostedProvider::nvidia)));
       },
       401,
       "The selected provider credential is unavailable in the OS vault; no fallback was used"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from full credentials and an empty session cache, so a cached session cannot
    // hide the row's change.
    save_credentials(true, true, true);
    run_cache_clear();
    row.arrange();
    const auto response = call(gateway_request("GET", "/providers/nvidia/v1/models"));
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.body, error(row.message));
  }
  EXPECT_TRUE(forwarded().empty());
}

// With no consent, a body of exactly the limit gets 403, so it was read in full before the
// settings were. One byte more gets 413 before the missing consent is noticed.
TEST_F(ProviderGatewayTest, BodyOfExactlyTheLimitPassesBeforeSettingsAreRead) {
  save_credentials(false, false, false);
  const std::string body(PROVIDER_BODY_LIMIT, 'x');
  EXPECT_EQ(call(gateway_request("POST", "/providers/nvidia/v1/responses", body)).status, 403);
  EXPECT_EQ(call(gateway_request("POST", "/providers/nvidia/v1/responses", body + "x")).status,
            413);
}

// Only an allowlist of client headers is forwarded, in the gateway's own order. Only the first
// Accept value goes through. X-Api-Key, Api-Key, User-Agent and Cookie are dropped. Authorization
// becomes the account bearer, the envelope is added and content-length comes last.
TEST_F(ProviderGatewayTest, HeadersQueryAndBodyGoToTheServiceWithTheEnvelope) {
  const std::string body = R"({"model":"m","stream":true})";
  const auto response =
      call(gateway_request("POST", "/providers/nvidia/v1/chat/completions?stream=true", body,
                           "Last-Event-Id: 7\r\n"
                           "Accept: text/event-stream\r\n"
                           "Accept: application/json\r\n"
                           "Content-Type: application/json\r\n"
                           "X-Api-Key: not-forwarded\r\n"
                           "Api-Key: not-forwarded\r\n"
                           "Mcp-Protocol-Version: 2025-06-18\r\n"
                           "Content-Encoding: identity\r\n"
                           "OpenAI-Beta: o1\r\n"
                           "Anthropic-Beta: b1\r\n"
                           "Mcp-Session-Id: s1\r\n"
                           "Anthropic-Version: 2023-06-01\r\n"
                           "Accept-Encoding: gzip\r\n"
                           "User-Agent: client/1\r\n"
                           "Cookie: c=1\r\n"));
  EXPECT_EQ(response.status, 200);
  const auto seen = forwarded();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/connect/nvidia/v1/chat/completions?stream=true");
  EXPECT_EQ(seen[0].body, body);
  // envelope_check is the fake service's own verdict on the sealed envelope it received.
  EXPECT_EQ(seen[0].envelope_check, "ok");
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto field : seen[0].headers) {
    if (field.name == "x-vlq-provider-envelope") {
      // The envelope value is masked so the comparison does not depend on its sealed bytes.
      headers.emplace_back(field.name, "<envelope>");
    } else {
      headers.emplace_back(field.name, field.value);
    }
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"host", "127.0.0.1:" + std::to_string(hosted_.port())},
      {"content-type", "application/json"},
      {"content-encoding", "identity"},
      {"accept", "text/event-stream"},
      {"accept-encoding", "gzip"},
      {"anthropic-version", "2023-06-01"},
      {"anthropic-beta", "b1"},
      {"openai-beta", "o1"},
      {"mcp-protocol-version", "2025-06-18"},
      {"mcp-session-id", "s1"},
      {"last-event-id", "7"},
      {"authorization", "Bearer " + kAccount},
      {"x-vlq-provider-envelope", "<envelope>"},
      {"content-length", std::to_string(body.size())},
  };
  EXPECT_EQ(headers, expected);
  // The claims hold the NVIDIA key, for this account's tenant.
  const std::string claims(seen[0].claims.view());
  EXPECT_NE(claims.find(R"("sub":"tenant-1")"), std::string::npos) << claims;
  EXPECT_NE(claims.find(R"("provider":"nvidia")"), std::string::npos) << claims;
  EXPECT_NE(claims.find(R"("api_key":")" + kNvidiaKey + R"(")"), std::string::npos);
}

TEST_F(ProviderGatewayTest, QueryFormsAndProvidersReachTheirForwardingPaths) {
  // The /providers/<provider> prefix becomes /connect/<provider>. The query is kept byte for byte,
  // a bare "?" and %2F included.
  const test::Row<std::string, std::string> rows[] = {
      {"bare question mark", "/providers/nvidia/v1/models?", "/connect/nvidia/v1/models?"},
      {"no query", "/providers/cerebras/v1/models", "/connect/cerebras/v1/models"},
      {"encoded query kept", "/providers/cerebras/v1/models?a=%2F+b",
       "/connect/cerebras/v1/models?a=%2F+b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(call(gateway_request("GET", row.input)).status, 200);
    const auto seen = forwarded();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().target, row.expected);
    EXPECT_EQ(seen.back().envelope_check, "ok");
  }
  // The mcp path accepts each of GET, POST and DELETE.
  for (const std::string method : {"GET", "POST", "DELETE"}) {
    EXPECT_EQ(call(gateway_request(method, "/providers/nvidia/mcp")).status, 200) << method;
  }
  // One session and one seal per provider served every request.
  EXPECT_EQ(hosted_.requests(HostedEndpoint::account_session).size(), 1u);
}

// The service's status, headers and body are relayed, pieces joined in order. Repeated fields
// stay, content-encoding is kept and set-cookie is dropped.
TEST_F(ProviderGatewayTest, UpstreamAnswersAreRelayedLessTheHopHeaders) {
  ScriptedAnswer answer;
  answer.status = 429;
  answer.headers = {{"Retry-After", "12"}, {"Set-Cookie", "a=1"},
                    {"X-Trace", "1"},      {"Connection", "keep-alive"},
                    {"X-Trace", "2"},      {"Content-Encoding", "gzip"}};
  answer.pieces = {{"part one;", 0ms}, {"part two", 20ms}};
  hosted_.script(HostedEndpoint::provider, answer);
  const auto response = call(gateway_request("POST", "/providers/cerebras/v1/responses", "{}"));
  EXPECT_EQ(response.status, 429);
  EXPECT_EQ(response.body, "part one;part two");
  EXPECT_EQ(response.header("retry-after"), "12");
  EXPECT_EQ(response.count("x-trace"), 2u);
  EXPECT_EQ(response.header("content-encoding"), "gzip");
  EXPECT_EQ(response.count("set-cookie"), 0u);
  // A 429 of the service changes nothing in the cache.
  EXPECT_EQ(call(gateway_request("GET", "/providers/cerebras/v1/models")).status, 200);
  EXPECT_EQ(hosted_.requests(HostedEndpoint::account_session).size(), 1u);
}

// The provider's answer, as the hosted service forwards it, framed both
// ways: the body is read by its coding, and the content-length beside it,
// which disagrees, is not relayed (the server would frame the relayed body
// by it and cut it off). The hosted service stands behind a front that
// passes every other exchange on to it unchanged.
TEST_F(ProviderGatewayTest, AnAnswerFramedBothWaysArrivesWhole) {
  // A front that answers every /connect/ request with the double-framed script. Any other
  // exchange, such as the session request, is relayed raw to the fake service.
  const std::uint16_t service_port = hosted_.port();
  test::FakeUpstream front([&](const test::RecordedRequest& r) -> test::Script {
    if (r.target.starts_with("/connect/")) return test::answer_framed_both_ways();
    std::string raw = r.method + " " + r.target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : r.headers) raw += name + ": " + value + "\r\n";
    test::RawClient service(service_port);
    service.send(raw + "\r\n" + r.body);
    const auto answer = service.read_response(r.method == "HEAD");
    // If the service gives no answer, the front closes the connection.
    if (!answer) return {test::Step::close()};
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& [name, value] : answer->headers) {
      // Framing fields are dropped because fixed_answer frames the relayed body itself.
      if (!iequals(name, "content-length") && !iequals(name, "transfer-encoding")) {
        fields.emplace_back(name, value);
      }
    }
    return test::fixed_answer(answer->status, answer->body, std::move(fields));
  });
  aim_routing_at("http://127.0.0.1:" + std::to_string(front.port()));
  expect_framed_both_ways_relayed_whole(
      gateway_request("POST", "/providers/cerebras/v1/responses", "{}"));
}

// A 401 from the provider is relayed with its body. By then two session requests have been made.
// The next request needs a third session and carries a different envelope, which the service still
// accepts.
TEST_F(ProviderGatewayTest, AnUpstream401ResetsTheCacheAfterOneMoreSessionRequest) {
  EXPECT_EQ(call(gateway_request("GET", "/providers/nvidia/v1/models")).status, 200);
  const std::string first(forwarded().back().headers.first("x-vlq-provider-envelope").value_or(""));
  hosted_.script(HostedEndpoint::provider, ScriptedAnswer::json(401, R"({"error":"no"})"));
  const auto refused = call(gateway_request("GET", "/providers/nvidia/v1/models"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"no"})");
  EXPECT_EQ(hosted_.requests(HostedEndpoint::account_session).size(), 2u);
  EXPECT_EQ(call(gateway_request("GET", "/providers/nvidia/v1/models")).status, 200);
  EXPECT_EQ(hosted_.requests(HostedEndpoint::account_session).size(), 3u);
  EXPECT_NE(forwarded().back().headers.first("x-vlq-provider-envelope").value_or(""), first);
  EXPECT_EQ(forwarded().back().envelope_check, "ok");
}

// retry-after is passed on for every status. The error text is the same in each row.
TEST_F(ProviderGatewayTest, SessionRefusalsAreAnsweredWithTheirRetryAfter) {
  // The service's status is kept, a redirect's included; one that could not
  // carry the error's text (a 304, a number past 599) is answered 502.
  const test::Row<std::uint16_t, std::uint16_t> rows[] = {
      {"503", 503, 503}, {"401", 401, 401}, {"302", 302, 302}, {"307", 307, 307},
      {"399", 399, 399}, {"304", 304, 502}, {"600", 600, 502}, {"999", 999, 502},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedAnswer refusal = ScriptedAnswer::empty(row.input);
    refusal.headers.emplace_back("retry-after", "120");
    hosted_.script(HostedEndpoint::account_session, refusal);
    const auto response = call(gateway_request("GET", "/providers/nvidia/v1/models"));
    EXPECT_EQ(response.status, row.expected);
    EXPECT_EQ(response.header("retry-after"), "120");
    EXPECT_EQ(response.body,
              error("VLQ account session was rejected; check consent, token revocation and "
                    "account status. VLQ routing is free; no subscription is required"));
  }
  EXPECT_TRUE(forwarded().empty());
}

TEST_F(ProviderGatewayTest, ThirtyTwoStreamsThenA429UntilOneEnds) {
  // Each of the 32 scripted answers sends "first" and then stalls, holding its stream and its
  // permit open.
  for (int i = 0; i < 32; ++i) {
    ScriptedAnswer open;
    open.pieces = {{"first", 0ms}};
    open.ending = ScriptedAnswer::Ending::stall;
    hosted_.script(HostedEndpoint::provider, open);
  }
  std::vector<std::unique_ptr<test::RawClient>> streams;
  for (int i = 0; i < 32; ++i) {
    streams.push_back(std::make_unique<test::RawClient>(app_port()));
    streams.back()->send(gateway_request("POST", "/providers/nvidia/v1/responses", "{}"));
    ASSERT_TRUE(streams.back()->read_head()) << i;
  }
  const auto refused = call(gateway_request("POST", "/providers/nvidia/v1/responses", "{}"));
  EXPECT_EQ(refused.status, 429);
  // Unlike the local gateway's refusal, this 429 carries retry-after: 1.
  EXPECT_EQ(refused.header("retry-after"), "1");
  EXPECT_EQ(refused.body, error("The local connector has32in-flight requests; wait for a current "
                                "stream to finish"));

  // The freed permit is the only one; the short request below takes it and gives it back.
  streams.pop_back();  // a client goes away mid-stream: its permit comes back
  EXPECT_TRUE(test::eventually([&] { return state_->routing->gateway_permits.available() == 1; }));
  // A complete answer gives its permit back when its body ends.
  EXPECT_EQ(call(gateway_request("GET", "/providers/nvidia/v1/models")).status, 200);
  EXPECT_TRUE(test::eventually([&] { return state_->routing->gateway_permits.available() == 1; }));
  streams.clear();
  EXPECT_TRUE(test::eventually([&] { return state_->routing->gateway_permits.available() == 32; }));
  // All 32 streams and the extra request were served by one session.
  EXPECT_EQ(hosted_.requests(HostedEndpoint::account_session).size(), 1u);
}

// The upstream request has no time limit, so only the client's leaving
// ends one whose answer never comes; its permit comes back with it.
TEST_F(ProviderGatewayTest, AClientThatLeavesBeforeTheAnswerFreesItsPermit) {
  // Both an orderly close and a reset must end the held upstream request and return its permit.
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    const std::size_t before = forwarded().size();
    hosted_.script(HostedEndpoint::provider, ScriptedAnswer::held());
    test::RawClient client(app_port());
    client.send(gateway_request("POST", "/providers/nvidia/v1/responses", "{}"));
    ASSERT_TRUE(test::eventually([&] { return forwarded().size() == before + 1; }));
    // Thirty-one shows that the held request kept its permit while it waited.
    EXPECT_EQ(state_->routing->gateway_permits.available(), 31);
    if (reset) {
      client.reset();
    } else {
      client.close();
    }
    EXPECT_TRUE(
        test::eventually([&] { return state_->routing->gateway_permits.available() == 32; }));
  }
}

// The permit comes before the body: with every permit out a request is
// refused without its body being waited for, so at most 32 bodies of up to
// 8 MiB are ever held.
TEST_F(ProviderGatewayTest, WithEveryPermitOutTheBodyIsNotWaitedFor) {
  std::vector<GatewayPermits::Permit> taken;
  // All 32 permits are taken directly, so the next request finds none left.
  for (int i = 0; i < 32; ++i) taken.push_back(*state_->routing->gateway_permits.try_take());
  // The long timeout makes a head that arrives prove the refusal did not wait out a read timeout
  // on the body.
  test::RawClient client(app_port(), 20s);
  client.send(
      "POST /providers/nvidia/v1/responses HTTP/1.1\r\nHost: 127.0.0.1:18763\r\n"
      "Authorization: Bearer " +
      kSecret + "\r\nContent-Length: 1000\r\n\r\n{");
  const auto head = client.read_head();
  ASSERT_TRUE(head) << "no answer before the body";
  EXPECT_EQ(head->status, 429);
  // Not even a session request was made.
  EXPECT_TRUE(hosted_.requests().empty());
}

TEST_F(ProviderGatewayTest, AConnectionLostBeforeTheAnswerIsATransportFailureWithoutRetry) {
  // A service whose sessions are good but whose forwarding path resets the
  // connection before any answer.
  const std::string session = hosted_.session_answer(kAccount).pieces.at(0).bytes;
  // This service grants sessions but resets every forwarding connection before answering.
  test::FakeUpstream service([&](const test::RecordedRequest& r) {
    if (r.target == "/api/connect/session") return test::fixed_answer(200, session);
    return test::Script{test::Step::reset()};
  });
  aim_routing_at("http://127.0.0.1:" + std::to_string(service.port()));

  const auto response = call(gateway_request("POST", "/providers/nvidia/v1/responses", "{}"));
  // The loss is reported as 502 with an unknown completion, and the request is not sent again.
  EXPECT_EQ(response.status, 502);
  EXPECT_EQ(response.body, error("VLQ transport failed; completion is unknown and this connector "
                                 "did not retry"));
  const auto seen = service.requests();
  // Exactly one session request and one forwarding attempt were made, showing there was no retry.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/connect/nvidia/v1/responses");
}

}  // namespace
}  // namespace vlq
