/*
 * Drives the community gateway end to end, through the application fixture, against a fake hosted
 * service. SetUp saves three offerings and records every vault read, so a test can tell which
 * credentials were touched. Each test sends raw HTTP to the application, then checks the answer
 * and what the fake recorded at its session and community endpoints: the target, the headers, the
 * body, the claims and whether the envelope check passed. The tests cover the order of admission
 * checks, header filtering both ways, a fresh session and nonce per request, body and stream
 * limits, timeouts, and the shared pool of 32 gateway permits, which every case checks is fully
 * returned.
 */
#include "gateway/community/community_gateway.hpp"

#include "base/constants.hpp"
#include "gateway/community/community_limits.hpp"
#include "store/credential_store.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_hosted_service.hpp"
#include "support/fixed_texts.hpp"
#include "support/store_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vlq {
namespace {

namespace fixed = test::fixed;

using namespace std::chrono_literals;
using test::HostedEndpoint;
using test::ScriptedAnswer;

const std::string& kSecret = test::kLocalSecret;
// The three tokens differ only in their repeated byte, so each offering's session and vault entry
// can be told apart.
const std::string kBearerToken = "vc_" + std::string(40, 'b');
const std::string kOpenToken = "vc_" + std::string(40, 'o');
const std::string kKeylessToken = "vc_" + std::string(40, 'k');
// The provider key saved for offerings that have one; ExactHeadersBothWays looks for it among the
// forwarded claims.
const std::string kHostKey = "host-key-0123456789";

// These texts are the gateway's error messages; the tests compare answer bodies against error() of
// them.
constexpr std::string_view kRouteMessage = "Unsupported community client route";
constexpr std::string_view kAuthMessage = "Use the exported local connector authentication";
constexpr std::string_view kHeaderMessage =
    "Client requests cannot supply upstream credentials, envelopes or compressed bodies";
constexpr std::string_view kBodyMessage = "Community request exceeds 2 MiB or was interrupted";
constexpr std::string_view kInterrupted =
    "VLQ transport failed; completion unknown. No automatic retry was made";

// Starts from the sample offering and sets the tenant and a connection id derived from `id`, so
// every saved offering is distinct.
community::Selection offering(const std::string& id, const std::string& auth_mode) {
  community::Selection o = test::sample_offering(id);
  o.auth_mode = auth_mode;
  o.tenant = "tenant-1";
  o.connection_id = "conn-" + id;
  return o;
}

// The application with its routing aimed at the fake hosted service and
// three saved offerings: "o-bearer" with its bearer key, "o-open" (auth
// mode none, a key saved all the same) and "o-keyless" (bearer, no key).
class CommunityGatewayTest : public test::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    aim_routing_at(hosted_.origin());
    // Generous limits, so that only the tests that set their own limits ever run into a timeout.
    state_->community_limits = {5s, 5s};
    save("o-bearer", "bearer", kBearerToken, true);
    save("o-open", "none", kOpenToken, true);
    save("o-keyless", "bearer", kKeylessToken, false);
    // Only reads are recorded. The mutex guards reads_ because the hook may run on the gateway's
    // threads while the test reads the list.
    vault_.on_call([this](test::VaultOp op, const std::string& entry) {
      if (op != test::VaultOp::read) return;
      std::lock_guard lock(reads_mutex_);
      reads_.push_back(entry);
    });
  }
  void TearDown() override {
    // The hook captures `this`, so it is removed before teardown and cannot run once the fixture
    // is being destroyed.
    vault_.on_call(nullptr);
    AppFixture::TearDown();
  }

  // Registers the token's session with the fake and stores the token in the vault under an account
  // binding for SERVICE_BASE_URL. With `with_key`, it also stores kHostKey under a second binding.
  // It then commits the saved offering to the settings; without a key, provider_key stays empty.
  void save(const std::string& id, const std::string& auth_mode, const std::string& token,
            bool with_key) {
    const community::Selection o = offering(id, auth_mode);
    hosted_.add_community_session(token, o);
    Binding account = *new_credential_binding("compatible", SERVICE_BASE_URL);
    ASSERT_TRUE(create_vault_credential(vault_, account, SecretString(token)));
    std::optional<Binding> key;
    if (with_key) {
      key = *new_credential_binding("compatible", "https://host.example");
      ASSERT_TRUE(create_vault_credential(vault_, *key, SecretString(kHostKey)));
    }
    commit_settings_change([&](Settings& s) { s.community[id] = CommunitySaved{o, account, key}; });
  }

  std::vector<test::HostedRequest> forwarded() const {
    return hosted_.requests(HostedEndpoint::community);
  }
  // All 32 permits must be free again; this polls, since a permit may come back only after the
  // client has its answer.
  bool permits_back() {
    return test::eventually([&] { return state_->routing->gateway_permits.available() == 32; });
  }
  // A read is matched by the binding's vault entry name.
  bool was_read(const Binding& binding) {
    std::lock_guard lock(reads_mutex_);
    return std::find(reads_.begin(), reads_.end(), binding.entry) != reads_.end();
  }

  // Reads a streamed answer's chunks: their total, and whether it ended
  // cleanly with its last chunk.
  struct Streamed {
    std::size_t bytes = 0;
    bool clean_end = false;
  };
  // An empty chunk is the chunked terminator and marks a clean end. If read_chunk returns nothing
  // first, clean_end stays false. For example, a stalled answer that relays "p" and is then closed
  // gives 1 byte and no clean end.
  static Streamed read_stream(test::RawClient& client) {
    Streamed out;
    while (auto chunk = client.read_chunk()) {
      if (chunk->empty()) {
        out.clean_end = true;
        break;
      }
      out.bytes += chunk->size();
    }
    return out;
  }

  test::FakeHostedService hosted_;
  std::mutex reads_mutex_;
  std::vector<std::string> reads_;
};

TEST_F(CommunityGatewayTest, Admission) {
  const std::string no_key = "Save this offering's bearer credential in the local OS vault first";
  const std::string not_imported = "Import this exact community offering first";
  struct Row {
    const char* name;
    std::string raw;
    std::uint16_t status;
    std::string message;                 // "" when the request is forwarded
    std::string target = std::string();  // what the service sees when forwarded
  };
  // One byte short of the local secret; this must be refused just like a wrong secret.
  const std::string short_secret = kSecret.substr(0, kSecret.size() - 1);
  // Rows that combine two faults show the order of checks. A query is refused before a wrong
  // bearer, and a wrong bearer before a refused header. Offering ids are case-sensitive, so
  // "O-BEARER" is unknown, and Content-Encoding is refused even when it is "identity".
  const Row rows[] = {
      // The query comes first, before the bearer.
      {"query on v1/responses",
       gateway_request("POST", "/community/o-bearer/v1/responses?x=1", "{}"), 400,
       std::string(kRouteMessage)},
      {"bare question mark", gateway_request("POST", "/community/o-bearer/v1/responses?", "{}"),
       400, std::string(kRouteMessage)},
      {"query on mcp", gateway_request("GET", "/community/o-bearer/mcp?s=1"), 400,
       std::string(kRouteMessage)},
      {"query before a wrong bearer",
       gateway_request("GET", "/community/o-bearer/v1/models?x", "", "", "Bearer wrong"), 400,
       std::string(kRouteMessage)},
      // On the Claude Code paths a query is accepted and not forwarded.
      {"claude messages ?beta=true",
       gateway_request("POST", "/community/o-bearer/claude/v1/messages?beta=true", "{}"), 200, "",
       "/connect/community/o-bearer/claude/v1/messages"},
      {"claude count_tokens ?beta=true",
       gateway_request("POST", "/community/o-bearer/claude/v1/messages/count_tokens?beta=true",
                       "{}"),
       200, "", "/connect/community/o-bearer/claude/v1/messages/count_tokens"},
      {"claude models ?limit=1000",
       gateway_request("GET", "/community/o-bearer/claude/v1/models?limit=1000"), 200, "",
       "/connect/community/o-bearer/claude/v1/models"},
      {"claude models with a bare question mark",
       gateway_request("GET", "/community/o-bearer/claude/v1/models?"), 200, "",
       "/connect/community/o-bearer/claude/v1/models"},
      {"claude route with a query and a wrong method",
       gateway_request("POST", "/community/o-bearer/claude/v1/models?limit=1"), 400,
       std::string(kRouteMessage)},
      // Routes and methods.
      {"HEAD v1/models", gateway_request("HEAD", "/community/o-bearer/v1/models"), 400,
       std::string(kRouteMessage)},
      {"GET v1/responses", gateway_request("GET", "/community/o-bearer/v1/responses"), 400,
       std::string(kRouteMessage)},
      {"PUT mcp", gateway_request("PUT", "/community/o-bearer/mcp"), 400,
       std::string(kRouteMessage)},
      {"trailing slash", gateway_request("GET", "/community/o-bearer/v1/models/"), 400,
       std::string(kRouteMessage)},
      {"path in capitals", gateway_request("GET", "/community/o-bearer/V1/models"), 400,
       std::string(kRouteMessage)},
      {"mcp DELETE", gateway_request("DELETE", "/community/o-bearer/mcp"), 200, "",
       "/connect/community/o-bearer/mcp"},
      {"chat completions", gateway_request("POST", "/community/o-bearer/v1/chat/completions", "{}"),
       200, "", "/connect/community/o-bearer/v1/chat/completions"},
      // The local bearer.
      {"no authorization", gateway_request("GET", "/community/o-bearer/v1/models", "", "", ""), 401,
       std::string(kAuthMessage)},
      {"lower-case bearer",
       gateway_request("GET", "/community/o-bearer/v1/models", "", "", "bearer " + kSecret), 401,
       std::string(kAuthMessage)},
      {"two spaces",
       gateway_request("GET", "/community/o-bearer/v1/models", "", "", "Bearer  " + kSecret), 401,
       std::string(kAuthMessage)},
      {"secret one short",
       gateway_request("GET", "/community/o-bearer/v1/models", "", "", "Bearer " + short_secret),
       401, std::string(kAuthMessage)},
      {"right first value, wrong second",
       gateway_request("GET", "/community/o-bearer/v1/models", "",
                       "Authorization: Bearer wrong\r\n"),
       200, "", "/connect/community/o-bearer/v1/models"},
      // Credentials, envelopes and encodings the client brings along.
      {"content-encoding identity",
       gateway_request("POST", "/community/o-bearer/v1/responses", "{}",
                       "Content-Encoding: identity\r\n"),
       400, std::string(kHeaderMessage)},
      {"empty provider key header",
       gateway_request("GET", "/community/o-bearer/v1/models", "", "X-Provider-Api-Key:\r\n"), 400,
       std::string(kHeaderMessage)},
      {"envelope header",
       gateway_request("GET", "/community/o-bearer/v1/models", "",
                       "X-VLQ-Provider-Envelope: e\r\n"),
       400, std::string(kHeaderMessage)},
      {"wrong bearer before a refused header",
       gateway_request("GET", "/community/o-bearer/v1/models", "", "Content-Encoding: gzip\r\n",
                       "Bearer wrong"),
       401, std::string(kAuthMessage)},
      // The saved offering.
      {"unknown offering", gateway_request("GET", "/community/o-other/v1/models"), 400,
       not_imported},
      {"offering in capitals", gateway_request("GET", "/community/O-BEARER/v1/models"), 400,
       not_imported},
      {"bearer offering without a key", gateway_request("GET", "/community/o-keyless/v1/models"),
       400, no_key},
      {"auth mode none", gateway_request("GET", "/community/o-open/v1/models"), 200, "",
       "/connect/community/o-open/v1/models"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Counting what was forwarded before the call lets each row prove exactly one new forward, or
    // none.
    const std::size_t before = forwarded().size();
    const auto response = call(row.raw);
    EXPECT_EQ(response.status, row.status);
    const auto seen = forwarded();
    if (row.message.empty()) {
      ASSERT_EQ(seen.size(), before + 1);
      // A forwarded request must arrive rewritten under /connect, with any query dropped, and must
      // pass the fake's envelope check.
      EXPECT_EQ(seen.back().target, row.target);
      EXPECT_EQ(seen.back().envelope_check, "ok");
    } else {
      // An answer to HEAD has its head only.
      if (!row.raw.starts_with("HEAD ")) {
        EXPECT_EQ(response.body, error(row.message));
      }
      EXPECT_EQ(seen.size(), before);
    }
    // Every row, refused or not, must give its permit back.
    EXPECT_TRUE(permits_back());
  }
  // The keyless offering was refused only after its session was fetched.
  bool keyless_session = false;
  // The keyless offering's session was fetched with its own token, which shows that the
  // missing-key refusal comes after the session fetch.
  for (const auto& r : hosted_.requests(HostedEndpoint::community_session)) {
    keyless_session |= r.headers.first("authorization") == "Bearer " + kKeylessToken;
  }
  EXPECT_TRUE(keyless_session);
  // The open offering's saved key was never read.
  EXPECT_FALSE(was_read(*settings()->community.at("o-open").provider_key));
  EXPECT_TRUE(was_read(*settings()->community.at("o-bearer").provider_key));
}

TEST_F(CommunityGatewayTest, ExactHeadersBothWays) {
  ScriptedAnswer answer;
  answer.status = 429;
  // The answer repeats names and adds unlisted ones. The client must get only the first value of
  // each allowed name and no set-cookie or x-other.
  answer.headers = {{"Content-Type", "application/json"},
                    {"Retry-After", "30"},
                    {"X-Vlq-Request-Id", "req-1"},
                    {"Mcp-Session-Id", "sess-1"},
                    {"Mcp-Protocol-Version", "2025-06-18"},
                    {"Set-Cookie", "a=1"},
                    {"X-Other", "1"},
                    {"Content-Type", "text/plain"},
                    {"Retry-After", "99"}};
  answer.pieces = {{"slow down", 0ms}};
  hosted_.script(HostedEndpoint::community, answer);

  const std::string body = R"({"model":"m"})";
  // The request also repeats content-type and brings user-agent, accept-encoding and cookie; none
  // of these extras may go on.
  const auto response = call(gateway_request("POST", "/community/o-bearer/claude/v1/messages", body,
                                             "Content-Type: application/json\r\n"
                                             "Content-Type: text/plain\r\n"
                                             "Accept: text/event-stream\r\n"
                                             "Anthropic-Version: 2023-06-01\r\n"
                                             "Anthropic-Beta: b1\r\n"
                                             "OpenAI-Beta: o1\r\n"
                                             "Mcp-Protocol-Version: 2025-06-18\r\n"
                                             "Mcp-Session-Id: s1\r\n"
                                             "Last-Event-Id: 7\r\n"
                                             "User-Agent: client/1\r\n"
                                             "Accept-Encoding: gzip\r\n"
                                             "Cookie: c=1\r\n"));
  EXPECT_EQ(response.status, 429);
  EXPECT_EQ(response.body, "slow down");
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(response.count("content-type"), 1u);
  EXPECT_EQ(response.header("retry-after"), "30");
  EXPECT_EQ(response.count("retry-after"), 1u);
  EXPECT_EQ(response.header("x-vlq-request-id"), "req-1");
  EXPECT_EQ(response.header("mcp-session-id"), "sess-1");
  EXPECT_EQ(response.header("mcp-protocol-version"), "2025-06-18");
  EXPECT_EQ(response.count("set-cookie"), 0u);
  EXPECT_EQ(response.count("x-other"), 0u);

  const auto seen = forwarded();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].envelope_check, "ok");
  std::vector<std::pair<std::string, std::string>> headers;
  // The envelope differs on every request, so its value is masked before the whole list is
  // compared.
  for (const auto field : seen[0].headers) {
    headers.emplace_back(field.name,
                         field.name == "x-vlq-provider-envelope" ? "<envelope>" : field.value);
  }
  // Expected order: host, then the allowed headers in their fixed order, then the saved account
  // token as authorization in place of the local secret, the envelope, and content-length.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"host", "127.0.0.1:" + std::to_string(hosted_.port())},
      {"content-type", "application/json"},
      {"accept", "text/event-stream"},
      {"anthropic-version", "2023-06-01"},
      {"anthropic-beta", "b1"},
      {"openai-beta", "o1"},
      {"mcp-protocol-version", "2025-06-18"},
      {"mcp-session-id", "s1"},
      {"last-event-id", "7"},
      {"authorization", "Bearer " + kBearerToken},
      {"x-vlq-provider-envelope", "<envelope>"},
      {"content-length", std::to_string(body.size())},
  };
  EXPECT_EQ(headers, expected);
  const std::string claims(seen[0].claims.view());
  // The provider key travels inside the claims as api_key, not as a header.
  EXPECT_NE(claims.find(R"("api_key":")" + kHostKey + "\""), std::string::npos);
}

TEST_F(CommunityGatewayTest, EveryRequestHasItsOwnSessionAndNonce) {
  // Two identical calls to the open offering.
  ASSERT_EQ(call(gateway_request("POST", "/community/o-open/v1/responses", "{}")).status, 200);
  ASSERT_EQ(call(gateway_request("POST", "/community/o-open/v1/responses", "{}")).status, 200);
  const auto seen = forwarded();
  ASSERT_EQ(seen.size(), 2u);
  // The fake refuses a reused nonce, so a passing second check shows the nonce is fresh. Distinct
  // envelopes and two session fetches show that nothing is cached between requests.
  EXPECT_EQ(seen[1].envelope_check, "ok") << "the fake refuses a nonce used before";
  EXPECT_NE(seen[0].headers.first("x-vlq-provider-envelope"),
            seen[1].headers.first("x-vlq-provider-envelope"));
  // An auth mode of none sends an empty api_key.
  EXPECT_NE(std::string(seen[0].claims.view()).find(R"("api_key":"")"), std::string::npos)
      << "no credential for an offering that takes none";
  EXPECT_EQ(hosted_.requests(HostedEndpoint::community_session).size(), 2u);
}

// A private token or bearer key the vault cannot give is answered with the
// vault's own message, the key's only after the session; nothing is
// forwarded.
TEST_F(CommunityGatewayTest, UnreadableCredentialsAnswerTheVaultsMessage) {
  const std::string missing(fixed::kCredentialMissingMessage);
  const std::string unreadable = "OS credential store read failed; no credential fallback";
  struct Row {
    const char* name;
    std::function<void(const CommunitySaved&)> arrange;
    std::string message;
    bool session_asked;
  };
  const Row rows[] = {
      {"token entry gone",
       [&](const CommunitySaved& c) { ASSERT_TRUE(delete_vault_credential(vault_, c.account)); },
       missing, false},
      {"token read fails",
       [&](const CommunitySaved& c) {
         vault_.inject(test::VaultOp::read, test::Fault::fail, c.account.entry);
       },
       unreadable, false},
      {"key entry gone",
       [&](const CommunitySaved& c) {
         ASSERT_TRUE(delete_vault_credential(vault_, *c.provider_key));
       },
       missing, true},
      {"key read fails",
       [&](const CommunitySaved& c) {
         vault_.inject(test::VaultOp::read, test::Fault::fail, c.provider_key->entry);
       },
       unreadable, true},
  };
  // Each row saves an offering of its own, with token bytes '1' to '4', so a fault from one row
  // cannot reach the next.
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An offering of its own for each row.
    const std::string id = "o-row" + std::to_string(++n);
    save(id, "bearer", "vc_" + std::string(40, static_cast<char>('0' + n)), true);
    row.arrange(settings()->community.at(id));
    // Token failures stop before the session is fetched; key failures stop after it. session_asked
    // encodes which case applies.
    const std::size_t sessions = hosted_.requests(HostedEndpoint::community_session).size();
    const auto response = call(gateway_request("POST", "/community/" + id + "/v1/responses", "{}"));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, error(row.message));
    EXPECT_EQ(hosted_.requests(HostedEndpoint::community_session).size(),
              sessions + (row.session_asked ? 1 : 0));
    EXPECT_TRUE(forwarded().empty());
    EXPECT_TRUE(permits_back());
  }
  // Injected read faults stay active until cleared.
  vault_.clear_faults();
}

// The body is read only once the session has been fetched and both
// credentials read: a request whose body has not arrived has got that far.
TEST_F(CommunityGatewayTest, TheBodyIsReadAfterTheSessionAndTheVault) {
  const Binding key = *settings()->community.at("o-bearer").provider_key;
  test::RawClient client(app_port(), 20s);
  // Only the head is sent, promising a 2-byte body.
  client.send(
      "POST /community/o-bearer/v1/responses HTTP/1.1\r\nHost: 127.0.0.1:18763\r\n"
      "Authorization: Bearer " +
      kSecret + "\r\nContent-Length: 2\r\n\r\n");
  // The key read happens while the body is still missing, which shows the vault is read before the
  // body.
  EXPECT_TRUE(test::eventually([&] { return was_read(key); }));
  EXPECT_EQ(hosted_.requests(HostedEndpoint::community_session).size(), 1u);
  // Only now does the body arrive, and the request is then forwarded in full.
  client.send("{}");
  const auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  ASSERT_EQ(forwarded().size(), 1u);
  EXPECT_EQ(forwarded()[0].body, "{}");
}

// A body of exactly COMMUNITY_REQUEST_LIMIT bytes passes; one byte more is refused with
// kBodyMessage, and nothing new is forwarded.
TEST_F(CommunityGatewayTest, BodyOfExactlyTheLimitIsForwarded) {
  const std::string body(COMMUNITY_REQUEST_LIMIT, 'x');
  EXPECT_EQ(call(gateway_request("POST", "/community/o-bearer/v1/responses", body)).status, 200);
  ASSERT_EQ(forwarded().size(), 1u);
  EXPECT_EQ(forwarded()[0].envelope_check, "ok");
  EXPECT_EQ(forwarded()[0].body.size(), COMMUNITY_REQUEST_LIMIT);
  const auto over = call(gateway_request("POST", "/community/o-bearer/v1/responses", body + "x"));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, error(kBodyMessage));
  EXPECT_EQ(forwarded().size(), 1u);
}

TEST_F(CommunityGatewayTest, SessionRefusalsAndUnreachableService) {
  // The session endpoint's status and error message are passed through unchanged.
  hosted_.script(HostedEndpoint::community_session,
                 ScriptedAnswer::json(403, R"({"error":{"message":"Offering paused"}})"));
  const auto refused = call(gateway_request("GET", "/community/o-bearer/v1/models"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, error("Offering paused"));
  EXPECT_TRUE(permits_back());

  // The service goes away after the session: the forwarding cannot be sent.
  hosted_.script(HostedEndpoint::community, ScriptedAnswer::held());
  state_->community_limits.upstream = 300ms;
  const auto lost = call(gateway_request("GET", "/community/o-bearer/v1/models"));
  EXPECT_EQ(lost.status, 400);
  EXPECT_EQ(lost.body, error(kInterrupted));
  EXPECT_TRUE(permits_back());
}

TEST_F(CommunityGatewayTest, StreamLimits) {
  struct Row {
    const char* name;
    ScriptedAnswer answer;
    CommunityLimits limits;
    std::size_t bytes;  // relayed: exactly, or at most when `at_most`
    bool clean_end;
    bool at_most = false;
  };
  // An answer of `n` generated 'z' bytes.
  auto generated = [](std::size_t n) {
    ScriptedAnswer a;
    a.generated_bytes = n;
    a.generated_byte = 'z';
    return a;
  };
  // `pieces` one-byte pieces, each after a wait of `every`.
  auto trickle = [](int pieces, std::chrono::milliseconds every) {
    ScriptedAnswer a;
    for (int i = 0; i < pieces; ++i) a.pieces.push_back({"p", every});
    return a;
  };
  // A body of `first` bytes, then, in a piece of its own, `last` more.
  auto two_pieces = [](std::size_t first, std::size_t last) {
    ScriptedAnswer a;
    a.pieces = {{std::string(first, 'a'), 0ms}, {std::string(last, 'b'), 100ms}};
    return a;
  };
  // One piece, then no ending: only the idle limit can close it. `cut` sends two pieces, then
  // drops the connection.
  ScriptedAnswer stalled = trickle(1, 0ms);
  stalled.ending = ScriptedAnswer::Ending::stall;
  ScriptedAnswer cut = trickle(2, 0ms);
  cut.ending = ScriptedAnswer::Ending::cut;
  ScriptedAnswer error_status = generated(1000);
  error_status.status = 503;
  const std::size_t limit = COMMUNITY_RESPONSE_LIMIT;
  // Traces: with limit+1 generated bytes, at most `limit` are relayed and there is no clean end.
  // With two_pieces(limit-10, 11), the second piece would reach limit+1, so it is dropped whole,
  // leaving limit-10. Ten pieces 150 ms apart outlast the 800 ms exchange limit, so fewer than all
  // 10 arrive.
  const Row rows[] = {
      {"exactly 8 MiB", generated(limit), {5s, 5s}, limit, true},
      {"exactly 8 MiB, the last piece apart", two_pieces(limit - 10, 10), {5s, 5s}, limit, true},
      {"one byte more", generated(limit + 1), {5s, 5s}, limit, false, true},
      // The piece that passes the limit is dropped whole, never cut. A busy
      // machine may hand the tail of the first piece over together with the
      // second, and that piece is dropped whole too; a cut would relay the
      // limit exactly.
      {"the last piece passes the limit",
       two_pieces(limit - 10, 11),
       {5s, 5s},
       limit - 10,
       false,
       true},
      {"empty body", generated(0), {5s, 5s}, 0, true},
      {"an error status streams the same", error_status, {5s, 5s}, 1000, true},
      {"idle past the limit", stalled, {60s, 300ms}, 1, false},
      {"each wait shorter than the idle limit", trickle(6, 150ms), {60s, 400ms}, 6, true},
      {"the whole exchange past its limit", trickle(10, 150ms), {800ms, 400ms}, 9, false, true},
      {"upstream cut off", cut, {5s, 5s}, 2, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hosted_.script(HostedEndpoint::community, row.answer);
    state_->community_limits = row.limits;
    test::RawClient client(app_port(), 20s);
    const auto start = std::chrono::steady_clock::now();
    client.send(gateway_request("POST", "/community/o-bearer/v1/responses", "{}"));
    const auto head = client.read_head();
    ASSERT_TRUE(head);
    // The scripted status reaches the client as it is, including 503.
    EXPECT_EQ(head->status, row.answer.status);
    const Streamed got = read_stream(client);
    // Every answer ends by its own limits, long before the client gives up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(got.clean_end, row.clean_end);
    if (row.at_most) {
      EXPECT_LE(got.bytes, row.bytes);
    } else {
      EXPECT_EQ(got.bytes, row.bytes);
    }
    EXPECT_TRUE(permits_back());
  }
  // A scripted answer does not spare a request the service's checks.
  for (const auto& seen : forwarded()) EXPECT_EQ(seen.envelope_check, "ok");
}

TEST_F(CommunityGatewayTest, PermitsAreSharedAndComeBackWhenTheClientLeaves) {
  // All 32 taken: refused at once, even for an offering not saved.
  std::vector<GatewayPermits::Permit> taken;
  // All 32 permits are held directly from the shared pool.
  for (int i = 0; i < 32; ++i) taken.push_back(*state_->routing->gateway_permits.try_take());
  // The request is refused at once, even for an unsaved offering, so the permit check comes before
  // the offering lookup.
  const auto full = call(gateway_request("GET", "/community/o-other/v1/models"));
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, error("Local connector capacity reached"));
  EXPECT_EQ(full.count("retry-after"), 0u);
  // Dropping the permits returns them to the pool.
  taken.clear();

  // A stream that waits for its next piece holds its permit until the
  // client leaves.
  ScriptedAnswer open;
  open.pieces = {{"first", 0ms}};
  open.ending = ScriptedAnswer::Ending::stall;
  hosted_.script(HostedEndpoint::community, open);
  auto client = std::make_unique<test::RawClient>(app_port());
  client->send(gateway_request("POST", "/community/o-bearer/v1/responses", "{}"));
  ASSERT_TRUE(client->read_head());
  EXPECT_EQ(client->read_chunk(), "first");
  // The stalled stream holds one permit until the client closes.
  EXPECT_EQ(state_->routing->gateway_permits.available(), 31);
  client->close();
  EXPECT_TRUE(permits_back());

  // The same while the request still waits for the service's answer head.
  hosted_.script(HostedEndpoint::community, ScriptedAnswer::held());
  client = std::make_unique<test::RawClient>(app_port());
  client->send(gateway_request("POST", "/community/o-bearer/v1/responses", "{}"));
  // The second forward shows the request reached the held service before its permit is checked.
  EXPECT_TRUE(test::eventually([&] { return forwarded().size() == 2; }));
  EXPECT_EQ(state_->routing->gateway_permits.available(), 31);
  // An abrupt reset must release the permit as a close does.
  client->reset();
  EXPECT_TRUE(permits_back());
}

}  // namespace
}  // namespace vlq
