/*
 * Exercises the two hosted exchanges of a RoutingClient against a fake hosted service: fetching
 * the account session for a credential, and refreshing a saved model selection from the
 * model-profile endpoint. Each test aims the routing loop at the fake, runs one coroutine to
 * completion, and then checks two things: the result or its error (status, message, retry_after),
 * and the requests the fake recorded. Session failures keep the upstream status and retry-after
 * when the service answered with an error status. Every refused profile answer collapses into one
 * 502.
 */
#include "hosted/transport.hpp"

#include "base/build_info.hpp"
#include "base/constants.hpp"
#include "base/crypto.hpp"
#include "hosted/routing_client.hpp"
#include "support/fake_hosted_service.hpp"
#include "support/fixed_texts.hpp"
#include "support/routing_loop.hpp"
#include "support/scripted_edits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace vlq {
namespace {

namespace fixed = test::fixed;

using namespace std::chrono_literals;
using test::ending;
using test::FakeHostedService;
using test::HostedEndpoint;
using test::ScriptedAnswer;
using test::SessionVariant;
using test::with_header;

// Known to the fake after SetUp as tenant-1 / conn-1; the same prefix with 40 'z' characters is a
// credential the fake does not know.
const std::string kAccount = "vq_" + std::string(40, 'a');

// A RoutingClient aimed at the fake hosted service, with short time limits.
class HostedExchangeTest : public ::testing::Test {
 protected:
  // The account is added before aiming, so the first fetch of any test finds it.
  void SetUp() override {
    hosted_.add_account(kAccount, "tenant-1", "conn-1");
    start(hosted_.origin());
  }
  // Called again by NothingListeningIsUnreachable to re-aim the loop at a closed port; the 1500 ms
  // limits bound how long the stalled and unanswered rows take.
  void start(std::string base) {
    HostedLimits limits;
    limits.session_time = 1500ms;
    limits.profile_time = 1500ms;
    loop_.aim(std::move(base), limits);
  }

  // Rows pass other credentials, such as the unknown one and one ending in a line feed that cannot
  // go into a header.
  Result<Session, ProviderGatewayError> fetch(std::string_view credential = kAccount) {
    return loop_.run(fetch_account_session(loop_.routing(), credential));
  }
  Result<Selection, ProviderGatewayError> refresh(const Selection& saved) {
    return loop_.run(refresh_model_profile(loop_.routing(), saved));
  }

  FakeHostedService hosted_;
  test::RoutingLoop loop_;
};

// ------------------------------------------------------------ account session

TEST_F(HostedExchangeTest, FetchesTheSessionOfTheCredential) {
  auto session = fetch();
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->tenant_id, "tenant-1");
  EXPECT_EQ(session->connection_id, "conn-1");
  // The session names the hex SHA-256 of the very credential that was sent, tying it to that
  // credential.
  EXPECT_EQ(session->token_sha256, sha256_hex(kAccount));
  EXPECT_EQ(session->envelope_key, hosted_.envelope_key());

  const auto requests = hosted_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/connect/session");
  EXPECT_EQ(requests[0].body, "");
  // Exactly these two header names, in this order: nothing beyond host and the bearer credential
  // goes out.
  EXPECT_EQ(requests[0].header_names(), (std::vector<std::string>{"host", "authorization"}));
  EXPECT_EQ(requests[0].headers.first("authorization"), "Bearer " + kAccount);
}

// Pads the fake's normal session answer to exactly `size` bytes; 65536 is accepted and 65537
// refused, which places the limit on the whole body.
ScriptedAnswer padded_session(const FakeHostedService& hosted, std::size_t size) {
  return test::padded(hosted.session_answer(kAccount), size);
}

// The session answer with one member's value replaced by `value` (JSON text).
ScriptedAnswer session_with(const FakeHostedService& hosted, std::string_view key,
                            std::string_view value) {
  // The replacement is raw JSON text, so "1.5" is a number and "\"hpke\"" a string; the
  // EXPECT_TRUE catches a key the answer lacks, which would otherwise leave the row testing an
  // unchanged answer.
  ScriptedAnswer answer = hosted.session_answer(kAccount);
  EXPECT_TRUE(test::replace_member_value(answer.pieces.at(0).bytes, key, value)) << key;
  return answer;
}

TEST_F(HostedExchangeTest, SessionAnswersMapToTheirErrors) {
  const std::string rejected(fixed::kSessionRejectedMessage);
  struct Row {
    const char* name;
    std::optional<ScriptedAnswer> answer;  // none: the fake's own answer
    std::string credential;
    std::uint16_t status;  // 0: a session
    std::string_view message;
    std::optional<std::string> retry_after;
  };
  const std::string unknown = "vq_" + std::string(40, 'z');
  const std::string date = "Wed, 21 Oct 2026 07:28:00 GMT";
  // Contract rows (204, empty, null, repeated key, fractional server_time) fail on the answer's
  // shape, while check rows (negative time, wrong audience, upper-case digest, max age 301, other
  // suite) fail on well-formed values. Error statuses such as 429, 503 and 302 pass through with
  // the rejected message. The header name matches in any case, and of two retry-after fields only
  // the first counts.
  const Row rows[] = {
      {"unknown credential", std::nullopt, unknown, 401, rejected, std::nullopt},
      {"429 with retry-after", with_header(ScriptedAnswer::json(429, "{}"), "Retry-After", "30"),
       kAccount, 429, rejected, "30"},
      {"first retry-after kept",
       with_header(with_header(ScriptedAnswer::json(503, "{}"), "retry-after", date), "retry-after",
                   "5"),
       kAccount, 503, rejected, date},
      {"503 without retry-after", ScriptedAnswer::json(503, "{}"), kAccount, 503, rejected,
       std::nullopt},
      {"302 keeps its status",
       with_header(ScriptedAnswer::empty(302), "location",
                   hosted_.origin() + "/api/connect/session"),
       kAccount, 302, rejected, std::nullopt},
      {"204", ScriptedAnswer::empty(204), kAccount, 502, fixed::kSessionContractMessage,
       std::nullopt},
      {"empty 200", ScriptedAnswer::json(200, ""), kAccount, 502, fixed::kSessionContractMessage,
       std::nullopt},
      {"null", ScriptedAnswer::json(200, "null"), kAccount, 502, fixed::kSessionContractMessage,
       std::nullopt},
      {"array form", hosted_.session_answer(kAccount, SessionVariant::array), kAccount, 0, "",
       std::nullopt},
      {"repeated key", hosted_.session_answer(kAccount, SessionVariant::repeated_key), kAccount,
       502, fixed::kSessionContractMessage, std::nullopt},
      {"server_time with a fraction", session_with(hosted_, "server_time", "1.5"), kAccount, 502,
       fixed::kSessionContractMessage, std::nullopt},
      {"negative server_time", session_with(hosted_, "server_time", "-1"), kAccount, 502,
       fixed::kSessionCheckFailedMessage, std::nullopt},
      {"wrong audience", hosted_.session_answer(kAccount, SessionVariant::wrong_audience), kAccount,
       502, fixed::kSessionCheckFailedMessage, std::nullopt},
      {"upper-case digest", hosted_.session_answer(kAccount, SessionVariant::wrong_digest),
       kAccount, 502, fixed::kSessionCheckFailedMessage, std::nullopt},
      {"max age 301", session_with(hosted_, "envelope_max_age_seconds", "301"), kAccount, 502,
       fixed::kSessionCheckFailedMessage, std::nullopt},
      {"bad suite", session_with(hosted_, "suite", "\"hpke\""), kAccount, 502,
       fixed::kSessionCheckFailedMessage, std::nullopt},
      {"exactly 65536 bytes", padded_session(hosted_, 65536), kAccount, 0, "", std::nullopt},
      {"65537 bytes", padded_session(hosted_, 65537), kAccount, 502, fixed::kSessionTooLargeMessage,
       std::nullopt},
      {"cut mid-body", ending(padded_session(hosted_, 4096), ScriptedAnswer::Ending::cut), kAccount,
       502, fixed::kSessionInterruptedMessage, std::nullopt},
      {"stalled body", ending(padded_session(hosted_, 4096), ScriptedAnswer::Ending::stall),
       kAccount, 502, fixed::kSessionInterruptedMessage, std::nullopt},
      {"no answer", ScriptedAnswer::held(), kAccount, 502, fixed::kSessionUnreachableMessage,
       std::nullopt},
      {"credential not fit for a header", std::nullopt, kAccount + "\n", 502,
       fixed::kSessionUnreachableMessage, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what earlier rows scripted and recorded; the account is added back afterwards so
    // kAccount is known again.
    hosted_.reset();
    hosted_.add_account(kAccount, "tenant-1", "conn-1");
    // Rows without an answer get the fake's own: 401 for the unknown credential, while the
    // line-feed credential never reaches the fake.
    if (row.answer) hosted_.script(HostedEndpoint::account_session, *row.answer);
    auto session = fetch(row.credential);
    // Status 0 rows check only that a session came back.
    if (row.status == 0) {
      EXPECT_TRUE(session) << session.error().message;
      continue;
    }
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().status, row.status);
    EXPECT_EQ(session.error().message, row.message);
    EXPECT_EQ(session.error().retry_after, row.retry_after);
    // One request at most: nothing is retried and no redirect is followed.
    EXPECT_LE(hosted_.requests().size(), 1u);
  }
}

// A fake created and destroyed at once leaves a port with nothing listening; the failed connect
// maps to the same 502 message as a service that never answers.
TEST_F(HostedExchangeTest, NothingListeningIsUnreachable) {
  std::uint16_t port = 0;
  {
    FakeHostedService gone;
    port = gone.port();
  }
  start("http://127.0.0.1:" + std::to_string(port));
  auto session = fetch();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().status, 502);
  EXPECT_EQ(session.error().message, fixed::kSessionUnreachableMessage);
}

// ------------------------------------------------------------ model profile

const std::string kProviderJson =
    R"({"id":"nvidia","name":"NVIDIA","adapter":"nvidia",)"
    R"("base_url":"https://integrate.api.nvidia.com/v1","protocol":"chat_completions",)"
    R"("auth_mode":"bearer"})";

// Paired with an NVIDIA model id, it makes a document for the right model but the wrong provider,
// which refresh must refuse.
const std::string kCerebrasProviderJson =
    R"({"id":"cerebras","name":"Cerebras","adapter":"compatible",)"
    R"("base_url":"https://api.cerebras.ai/v1","protocol":"chat_completions",)"
    R"("auth_mode":"bearer"})";

// The audience is the service base URL with "/connect" appended.
std::string gateway_json() {
  return R"({"origin":")" + std::string(SERVICE_BASE_URL) + R"(","audience":")" +
         std::string(SERVICE_BASE_URL) + R"(/connect"})";
}

// A public managed connection document for a model used by Codex, of
// NVIDIA unless `provider` says otherwise; `model`, `rest` (members after
// "client") and `provider` are JSON text.
std::string document(const std::string& model, const std::string& rest = R"("mode":"agent",)",
                     const std::string& provider = kProviderJson) {
  // Members come in a fixed order; `rest` carries its own trailing comma because it sits directly
  // before "gateway", and an empty `rest` drops the mode member entirely.
  return R"({"format":"vlq-managed-connection","version":3,"provider":)" + provider +
         R"(,"model":)" + model + R"(,"client":"codex_toml",)" + rest + R"("gateway":)" +
         gateway_json() + R"(,"processing_consent_revision":")" +
         std::string(fixed::HOSTED_CONSENT_REVISION) + R"("})";
}

const std::string kModelId = "meta/llama-3.3-70b-instruct";

// The context of 8192 stands for stale saved metadata; a successful refresh replaces it with the
// document's value.
Selection saved_selection(ClientMode mode = ClientMode::agent) {
  Selection s;
  s.provider = HostedProvider::nvidia;
  s.model.id = kModelId;
  s.model.context = 8192;
  s.client = ClientKind::codex_toml;
  s.mode = mode;
  return s;
}

// Built from the same four strings the query carries, so the profile set on the fake answers the
// query of saved_selection().
test::ProfileKey profile_key(std::string mode = "agent") {
  return {"nvidia", kModelId, "codex_toml", std::move(mode)};
}

// Members go in name order (client, mode, model, provider). Form encoding keeps "-._*" and turns a
// space into "+", while '/', ':', '+', '@' and '~' become %2F, %3A, %2B, %40 and %7E.
TEST_F(HostedExchangeTest, ProfileQueryIsFormEncodedInItsOrder) {
  Selection saved;
  saved.provider = HostedProvider::cerebras;
  saved.model.id = "org/model:v1+x@y z-._*~";
  saved.client = ClientKind::codex_toml;
  saved.mode = ClientMode::agent;
  const std::string query =
      "client=codex_toml&mode=agent&model=org%2Fmodel%3Av1%2Bx%40y+z-._*%7E&provider=cerebras";
  EXPECT_EQ(model_profile_query(saved), query);

  (void)refresh(saved);
  const auto requests = hosted_.requests(HostedEndpoint::model_profile);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/model-profile?" + query);
  // The public profile request carries no credential.
  EXPECT_FALSE(requests[0].headers.contains("authorization"));
  EXPECT_EQ(requests[0].headers.size(), 1u);  // host only
}

// Context, output and tool_call are all taken from the served document rather than from the saved
// selection.
TEST_F(HostedExchangeTest, RefreshedProfileCarriesTheCurrentMetadata) {
  hosted_.set_profile(
      profile_key(),
      document(R"({"id":")" + kModelId + R"(","context":131072,"output":4096,"tool_call":true})"));
  auto current = refresh(saved_selection());
  ASSERT_TRUE(current) << current.error().message;
  EXPECT_EQ(current->model.id, kModelId);
  EXPECT_EQ(current->model.context, 131072u);
  EXPECT_EQ(current->model.output, 4096u);
  EXPECT_EQ(current->model.tool_call, true);
  EXPECT_EQ(current->client, ClientKind::codex_toml);
}

// Accepted: the document under "connection_document" with other members around it, up to 1 MiB.
// Also accepted: a missing mode (taken as agent), a repeated mode (the last one counts), and the
// eight-element array form. Everything else is refused.
TEST_F(HostedExchangeTest, ProfileAnswersOtherThanAMatchingDocumentFail) {
  const std::string model = R"({"id":")" + kModelId + R"("})";
  const std::string good = document(model);
  const std::string array_eight = R"(["vlq-managed-connection",3,)" + kProviderJson + "," + model +
                                  R"(,"codex_toml","agent",)" + gateway_json() + R"(,")" +
                                  std::string(fixed::HOSTED_CONSENT_REVISION) + R"("])";
  std::string array_seven = array_eight;
  // Removes the eight characters `"agent",`, leaving a seven-element array without the mode.
  array_seven.replace(array_seven.find(R"("agent",)"), 8, "");
  auto answer = [](std::string body) { return ScriptedAnswer::json(200, std::move(body)); };
  auto wrapped = [&](const std::string& doc) {
    return answer(R"({"connection_document":)" + doc + "}");
  };
  ScriptedAnswer exact = wrapped(good);
  // Generated padding makes the whole body exactly 1048576 bytes; `over` adds one byte more.
  exact.generated_bytes = 1048576 - exact.pieces.at(0).bytes.size();
  ScriptedAnswer over = exact;
  over.generated_bytes += 1;
  std::string upper_model = R"({"id":")" + kModelId + R"("})";
  // Only the case of "meta" changes, so the model id match is case-sensitive.
  upper_model.replace(upper_model.find("meta"), 4, "Meta");

  struct Row {
    const char* name;
    ScriptedAnswer answer;
    ClientMode saved_mode;
    bool accepted;
  };
  const Row rows[] = {
      {"document", wrapped(good), ClientMode::agent, true},
      {"other members beside it",
       answer(R"({"note":1,"connection_document":)" + good + R"(,"z":[]})"), ClientMode::agent,
       true},
      {"exactly 1 MiB", exact, ClientMode::agent, true},
      {"one byte more", over, ClientMode::agent, false},
      {"404", ScriptedAnswer::json(404, "{}"), ClientMode::agent, false},
      {"503 with retry-after", with_header(ScriptedAnswer::json(503, "{}"), "retry-after", "9"),
       ClientMode::agent, false},
      {"null", answer("null"), ClientMode::agent, false},
      {"array", answer("[" + good + "]"), ClientMode::agent, false},
      {"string", answer(R"("x")"), ClientMode::agent, false},
      {"number", answer("1"), ClientMode::agent, false},
      {"no member", answer("{}"), ClientMode::agent, false},
      {"member null", answer(R"({"connection_document":null})"), ClientMode::agent, false},
      {"invalid JSON", answer(R"({"connection_document":)"), ClientMode::agent, false},
      {"private document", wrapped(document(model, R"("mode":"agent","private_bootstrap":true,)")),
       ClientMode::agent, false},
      {"model id in another case", wrapped(document(upper_model)), ClientMode::agent, false},
      {"the same model of the other provider",
       wrapped(document(model, R"("mode":"agent",)", kCerebrasProviderJson)), ClientMode::agent,
       false},
      {"no mode is agent", wrapped(document(model, "")), ClientMode::agent, true},
      {"no mode is not mcp", wrapped(document(model, "")), ClientMode::mcp, false},
      {"mode twice keeps the second", wrapped(document(model, R"("mode":"agent","mode":"mcp",)")),
       ClientMode::mcp, true},
      {"array of eight", wrapped(array_eight), ClientMode::agent, true},
      {"array of seven", wrapped(array_seven), ClientMode::agent, false},
      {"cut body", ending(wrapped(good), ScriptedAnswer::Ending::cut), ClientMode::agent, false},
      {"no answer", ScriptedAnswer::held(), ClientMode::agent, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hosted_.script(HostedEndpoint::model_profile, row.answer);
    auto current = refresh(saved_selection(row.saved_mode));
    if (row.accepted) {
      EXPECT_TRUE(current) << current.error().message;
      continue;
    }
    // Unlike the session, every refusal here (404, 503 with retry-after, malformed or mismatched
    // documents, cut or missing answers) becomes one 502 with kProfileMessage and no retry_after.
    ASSERT_FALSE(current);
    EXPECT_EQ(current.error().status, 502);
    EXPECT_EQ(current.error().message, fixed::kProfileMessage);
    EXPECT_FALSE(current.error().retry_after);
  }
}

}  // namespace
}  // namespace vlq
