/*
 * Tests refresh_community_session and revoke_community_session against a fake hosted service that
 * a RoutingLoop points at with short time limits. The fixture registers kToken with offering(),
 * and each refresh runs to completion on the loop, comparing what the service sends with an
 * expected selection. The table tests reset the fake, register the token again, optionally script
 * one answer for the endpoint, run a single call and check either success or the error's status
 * and message. After every call the fake's request record must hold exactly one request, which
 * shows that nothing is retried and no redirect is followed.
 */
#include "hosted/community_session.hpp"

#include "base/constants.hpp"
#include "base/crypto.hpp"
#include "hosted/routing_client.hpp"
#include "records/community_document.hpp"
#include "support/fake_hosted_service.hpp"
#include "support/fixed_texts.hpp"
#include "support/routing_loop.hpp"
#include "support/scripted_edits.hpp"
#include "support/store_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace vlq {
namespace {

namespace fixed = test::fixed;

using namespace std::chrono_literals;
using test::ending;
using test::FakeHostedService;
using test::HostedEndpoint;
using test::padded;
using test::ScriptedAnswer;
using test::SessionVariant;
using test::with_header;

// The fake is told about this token in SetUp and after every reset; the tests expect it back as
// the bearer credential and as its hex SHA-256 in token_sha256.
const std::string kToken = "vc_" + std::string(40, 't');

// The saved selection that refresh expects by default; the binding rows serve a different
// tenant_id or connection_id from these values to get the changed message.
community::Selection offering() {
  community::Selection o = test::sample_offering("offer-1");
  o.tenant = "tenant-1";
  o.connection_id = "conn-1";
  return o;
}

// A RoutingClient aimed at the fake hosted service, with short time limits;
// the fake holds kToken for offering().
class CommunitySessionTest : public ::testing::Test {
 protected:
  // The token is registered before the loop is aimed, and the 1500ms limits keep rows that script
  // a held or stalled answer from waiting long before they fail.
  void SetUp() override {
    hosted_.add_community_session(kToken, offering());
    HostedLimits limits;
    limits.community_session_time = 1500ms;
    limits.community_revoke_time = 1500ms;
    loop_.aim(hosted_.origin(), limits);
  }
  // Runs one refresh with kToken on the loop; a caller passes a selection other than offering()
  // only when the saved and served offerings should agree on something unusual.
  Result<community::Session> refresh(const community::Selection& expected = offering()) {
    return loop_.run(refresh_community_session(loop_.routing(), kToken, expected));
  }

  // The fake records each request it receives, which the tests read through requests().
  FakeHostedService hosted_;
  test::RoutingLoop loop_;
};

TEST_F(CommunitySessionTest, FetchesTheSessionWithTheTokenAsBearer) {
  auto session = refresh();
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->tenant_id, "tenant-1");
  // The session keeps a digest of the token rather than the token itself.
  EXPECT_EQ(session->token_sha256, sha256_hex(kToken));
  EXPECT_EQ(session->envelope_key, hosted_.envelope_key());
  EXPECT_EQ(session->community, offering());

  // A single GET with an empty body and only the host and authorization headers, in that order.
  const auto requests = hosted_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/community/connect/session");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].header_names(), (std::vector<std::string>{"host", "authorization"}));
  EXPECT_EQ(requests[0].headers.first("authorization"), "Bearer " + kToken);
}

// A scripted answer's body is its first piece; at(0) throws if the answer has no pieces.
std::string& body_of(ScriptedAnswer& answer) {
  return answer.pieces.at(0).bytes;
}

// The fake's session answer for kToken with `edit` applied to its body.
ScriptedAnswer edited(const FakeHostedService& hosted,
                      const std::function<void(std::string&)>& edit,
                      SessionVariant variant = SessionVariant::object) {
  // The variant chooses which form of the fake's session answer is edited, an object unless
  // stated.
  ScriptedAnswer answer = hosted.community_session_answer(kToken, variant);
  edit(body_of(answer));
  return answer;
}

// Replaces the value of the first member named `key` (a string or a
// scalar) with `value` (JSON text).
std::function<void(std::string&)> replace_member(std::string key, std::string value) {
  // A failed ASSERT here fails the test and returns from the lambda only, so the answer is still
  // built with its body unchanged.
  return [key = std::move(key), value = std::move(value)](std::string& body) {
    ASSERT_TRUE(test::replace_member_value(body, key, value)) << key;
  };
}

// Replaces the envelope_key object with `value` (JSON text).
std::function<void(std::string&)> replace_envelope_key(std::string value) {
  return [value = std::move(value)](std::string& body) {
    // Replaces everything from after the colon through the first closing brace, so it suits an
    // envelope_key object with no nested object: {"kid":"a"} becomes the given text.
    const std::string member = R"("envelope_key":)";
    const std::size_t from = body.find(member) + member.size();
    body.replace(from, body.find('}', from) + 1 - from, value);
  };
}

// Inserts `text` right after the first occurrence of `after`.
std::function<void(std::string&)> insert_after(std::string after, std::string text) {
  return [after = std::move(after), text = std::move(text)](std::string& body) {
    // The assertion names the missing text so a row whose anchor is absent is easy to find.
    const std::size_t at = body.find(after);
    ASSERT_NE(at, std::string::npos) << after;
    body.insert(at + after.size(), text);
  };
}

TEST_F(CommunitySessionTest, AnswersMapToTheirErrors) {
  const std::string changed(fixed::kCommunityChangedMessage);
  const std::string invalid(fixed::kCommunitySessionInvalidMessage);
  const std::string not_json(fixed::kCommunityMetadataNotJsonMessage);
  const std::string declined(fixed::kCommunityDeclinedMessage);
  // A 503 carrying an HTML page; its row expects 400 with the not-JSON message, because the body
  // is parsed before the status is considered.
  ScriptedAnswer html;
  html.status = 503;
  html.headers = {{"content-type", "text/html"}};
  html.pieces = {{"<html><body>Service unavailable</body></html>", 0ms}};

  // One case: the answer to script, the status expected on failure (0 for a session) and the
  // expected error message.
  struct Row {
    const char* name;
    std::optional<ScriptedAnswer> answer;  // none: the fake's own answer
    std::uint16_t status;                  // 0: a session
    std::string message;
  };
  // The array form of the session holds eight elements; the seven and nine variants are built from
  // it.
  const ScriptedAnswer as_array = hosted_.community_session_answer(kToken, SessionVariant::array);
  const std::string eight = as_array.pieces.at(0).bytes;
  // Drops the first element by cutting through the first comma and reopening the bracket, so
  // "[a,b,...,h]" becomes "[b,...,h]"; this relies on the first element holding no comma.
  const std::string seven = "[" + eight.substr(eight.find(',') + 1);
  // Swaps the closing bracket for ",1]", so "[a,...,h]" gains a ninth element.
  const std::string nine = eight.substr(0, eight.size() - 1) + ",1]";
  // Rows are grouped by what they exercise: refusals, bodies that are not JSON, size and
  // interruption, session forms, repeated keys and the binding rules.
  const Row rows[] = {
      // Refusals keep the service's status and its error.message.
      {"403 with error.message",
       ScriptedAnswer::json(403, R"({"error":{"message":"Offering paused by its host"}})"), 403,
       "Offering paused by its host"},
      {"401 with an empty error.message", ScriptedAnswer::json(401, R"({"error":{"message":""}})"),
       401, ""},
      {"error as a string", ScriptedAnswer::json(401, R"({"error":"revoked"})"), 401, declined},
      {"message at the top level", ScriptedAnswer::json(401, R"({"message":"revoked"})"), 401,
       declined},
      {"error.message not a string", ScriptedAnswer::json(429, R"({"error":{"message":7}})"), 429,
       declined},
      {"refusal as an array", ScriptedAnswer::json(500, R"([{"error":{"message":"x"}}])"), 500,
       declined},
      // A redirect is not followed and keeps its status; a status that
      // cannot carry the refusal answers 502.
      {"redirect is not followed",
       with_header(ScriptedAnswer::json(302, "{}"), "location",
                   hosted_.origin() + "/api/community/connect/session"),
       302, declined},
      {"status 600 with error.message", ScriptedAnswer::json(600, R"({"error":{"message":"odd"}})"),
       502, "odd"},
      {"retry-after is not passed on",
       with_header(ScriptedAnswer::json(503, R"({"error":{"message":"busy"}})"), "retry-after",
                   "30"),
       503, "busy"},
      // The body must be JSON before the status counts.
      {"503 with an HTML page", html, 400, not_json},
      {"401 with an empty body", ScriptedAnswer::empty(401), 400, not_json},
      {"200 with an empty body", ScriptedAnswer::json(200, ""), 400, not_json},
      {"text after the session", edited(hosted_, [](std::string& b) { b += " {}"; }), 400,
       not_json},
      {"white space around the session",
       edited(hosted_, [](std::string& b) { b = "\n " + b + "\t"; }), 0, ""},
      // Size and interruptions.
      {"exactly 1 MiB", padded(hosted_.community_session_answer(kToken), 1048576), 0, ""},
      {"one byte more", padded(hosted_.community_session_answer(kToken), 1048577), 400,
       std::string(fixed::kCommunityMetadataTooLargeMessage)},
      {"cut mid-body",
       ending(padded(hosted_.community_session_answer(kToken), 4096), ScriptedAnswer::Ending::cut),
       400, std::string(fixed::kCommunityInterruptedMessage)},
      {"stalled body",
       ending(padded(hosted_.community_session_answer(kToken), 4096),
              ScriptedAnswer::Ending::stall),
       400, std::string(fixed::kCommunityInterruptedMessage)},
      {"no answer head", ScriptedAnswer::held(), 400,
       std::string(fixed::kCommunitySessionUnreachableMessage)},
      // Forms of the session.
      {"array of eight", as_array, 0, ""},
      {"array of seven", ScriptedAnswer::json(200, seven), 400, invalid},
      {"array of nine", ScriptedAnswer::json(200, nine), 400, invalid},
      {"null", ScriptedAnswer::json(200, "null"), 400, invalid},
      {"a string", ScriptedAnswer::json(200, R"("session")"), 400, invalid},
      {"extra top-level key", edited(hosted_, insert_after("{", R"("note":[1,{"a":null}],)")), 0,
       ""},
      {"extra key in envelope_key",
       edited(hosted_, insert_after(R"("envelope_key":{)", R"("extra":"x",)")), 400, invalid},
      {"envelope_key as an array", edited(hosted_, replace_envelope_key(R"(["k","s","p"])")), 0,
       ""},
      {"extra key in community",
       edited(hosted_, insert_after(R"("community":{)", R"("extra":{"x":1},)")), 0, ""},
      {"community as a list of one",
       edited(hosted_,
              [](std::string& b) {
                // Skips the 12 characters of "community": so the bracket opens right before its
                // value.
                const std::size_t from = b.find(R"("community":)") + 12;
                // The closing bracket goes just before the body's final brace, so the list
                // encloses only the community value when community is the last member.
                b.insert(b.size() - 1, "]");
                b.insert(from, "[");
              }),
       400, invalid},
      {"missing tenant_id",
       edited(hosted_,
              [](std::string& b) {
                // Finds the tenant_id member so it can be removed together with its separator.
                const std::size_t from = b.find(R"("tenant_id":)");
                // Erases from the key through the next comma, so "tenant_id":"t", vanishes; this
                // assumes the value holds no comma and is not the last member.
                b.erase(from, b.find(',', from) + 1 - from);
              }),
       400, invalid},
      {"null tenant_id", edited(hosted_, replace_member("tenant_id", "null")), 400, invalid},
      {"server_time with a fraction", edited(hosted_, replace_member("server_time", "1.5")), 400,
       invalid},
      {"server_time with an exponent", edited(hosted_, replace_member("server_time", "1e3")), 400,
       invalid},
      {"max age as a string",
       edited(hosted_, replace_member("envelope_max_age_seconds", R"("300")")), 400, invalid},
      {"max age negative", edited(hosted_, replace_member("envelope_max_age_seconds", "-300")), 400,
       invalid},
      // A repeated key keeps its last value.
      {"repeated key, the last one right",
       edited(hosted_, insert_after("{", R"("tenant_id":"someone-else",)")), 0, ""},
      {"repeated key, the last one wrong",
       edited(hosted_, [](std::string& b) { b.insert(b.size() - 1, R"(,"tenant_id":"x")"); }), 400,
       changed},
      {"repeated key with the same value",
       hosted_.community_session_answer(kToken, SessionVariant::repeated_key), 0, ""},
      // The binding rules.
      {"tenant_id of another tenant", edited(hosted_, replace_member("tenant_id", R"("tenant-2")")),
       400, changed},
      {"connection_id of another connection",
       edited(hosted_, replace_member("connection_id", R"("conn-2")")), 400, changed},
      {"server_time -1", edited(hosted_, replace_member("server_time", "-1")), 400, changed},
      {"server_time 0", edited(hosted_, replace_member("server_time", "0")), 0, ""},
      {"max age 301", edited(hosted_, replace_member("envelope_max_age_seconds", "301")), 400,
       changed},
      {"digest in upper case",
       hosted_.community_session_answer(kToken, SessionVariant::wrong_digest), 400, changed},
      {"audience of the test gateway",
       hosted_.community_session_answer(kToken, SessionVariant::wrong_audience), 400, changed},
      {"audience of the account sessions",
       edited(hosted_, replace_member("envelope_audience",
                                      "\"" + std::string(SERVICE_BASE_URL) + "/connect\"")),
       400, changed},
      {"envelope key is not checked here",
       edited(hosted_, replace_envelope_key(R"({"kid":"k","suite":"s","public_key":"p"})")), 0, ""},
  };
  // Each row starts from a fresh fake so that scripts and recorded requests from earlier rows do
  // not carry over.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Reset drops the registration, so the token is added again before any scripting.
    hosted_.reset();
    hosted_.add_community_session(kToken, offering());
    // Without an answer the fake serves its own session for the token, so the row expects a
    // session.
    if (row.answer) hosted_.script(HostedEndpoint::community_session, *row.answer);
    auto session = refresh();
    // Status 0 means the row expects a session; on failure the error message is printed.
    if (row.status == 0) {
      EXPECT_TRUE(session) << session.error().message;
    } else {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().status, row.status);
      EXPECT_EQ(session.error().message, row.message);
    }
    // One request: nothing is retried and no redirect is followed.
    EXPECT_EQ(hosted_.requests().size(), 1u);
  }
}

// Only provider_name and capabilities may differ from the saved offering, and the session then
// reports them as served; any other difference gives the changed message, while an invalid
// offering or an empty provider name fails with its own message before any comparison.
TEST_F(CommunitySessionTest, TheServiceOfferingMustBeTheExpectedOne) {
  const std::string changed(fixed::kCommunityChangedMessage);
  struct Row {
    const char* name;
    std::function<void(community::Selection&)> served;  // how the service's offering differs
    std::string message;                                // "": accepted
  };
  const Row rows[] = {
      {"provider_name", [](auto& o) { o.provider_name = "Renamed host"; }, ""},
      {"capabilities", [](auto& o) { o.capabilities = JsonValue::boolean(true); }, ""},
      {"price", [](auto& o) { o.price = JsonValue::string("1 credit"); }, changed},
      {"privacy", [](auto& o) { o.privacy = JsonValue::string("kept"); }, changed},
      {"base_url", [](auto& o) { o.base_url = "https://host.example/v2"; }, changed},
      {"client", [](auto& o) { o.client = ClientKind::hermes; }, changed},
      {"mode", [](auto& o) { o.mode = ClientMode::mcp; }, changed},
      {"context", [](auto& o) { o.context = 4096; }, changed},
      {"price revision", [](auto& o) { o.price_revision_id = "rev-2"; }, changed},
      {"invalid offering", [](auto& o) { o.offering_id = "bad id"; },
       std::string(fixed::kCommunityIdentityMessage)},
      {"provider_name empty", [](auto& o) { o.provider_name.clear(); },
       std::string(fixed::kCommunityProviderNameMessage)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's change is applied to a copy of offering(), so the fake serves the changed copy
    // while refresh still expects offering().
    community::Selection served = offering();
    row.served(served);
    hosted_.reset();
    hosted_.add_community_session(kToken, served);
    auto session = refresh();
    if (row.message.empty()) {
      ASSERT_TRUE(session) << session.error().message;
      // The session describes the offering as the service states it now.
      EXPECT_EQ(session->community, served);
      // An accepted row has nothing further to check.
      continue;
    }
    ASSERT_FALSE(session);
    // Every refusal in this table carries status 400.
    EXPECT_EQ(session.error().status, 400);
    EXPECT_EQ(session.error().message, row.message);
  }
}

// The offering is checked on its own before it is compared, so a profile
// other than the chat profile is refused even when the saved offering has
// it too.
TEST_F(CommunitySessionTest, AnUnsupportedProfileIsRefusedEvenWhenBothAgree) {
  // The saved and served offerings share this profile, so only the profile check can refuse it.
  community::Selection other = offering();
  other.profile = "vlq.embed.v1";
  hosted_.reset();
  hosted_.add_community_session(kToken, other);
  // Passing the same selection as expected means the comparison alone would accept it.
  auto session = refresh(other);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().status, 400);
  EXPECT_EQ(session.error().message, fixed::kCommunityUnsupportedMessage);
}

// 204, 200 and 401 all count as confirmed; 403, 404, 500 and 302 are refused; an answer that never
// arrives leaves the revocation unconfirmed.
TEST_F(CommunitySessionTest, RevocationOutcomes) {
  struct Row {
    const char* name;
    std::optional<ScriptedAnswer> answer;
    CommunityRevocation expected;
  };
  const Row rows[] = {
      {"the fake revokes (204)", std::nullopt, CommunityRevocation::confirmed},
      {"200 with a body", ScriptedAnswer::json(200, "{}"), CommunityRevocation::confirmed},
      {"401", ScriptedAnswer::json(401, "{}"), CommunityRevocation::confirmed},
      {"403", ScriptedAnswer::json(403, "{}"), CommunityRevocation::refused},
      {"404", ScriptedAnswer::empty(404), CommunityRevocation::refused},
      {"500", ScriptedAnswer::json(500, "{}"), CommunityRevocation::refused},
      {"302", ScriptedAnswer::empty(302), CommunityRevocation::refused},
      {"no answer", ScriptedAnswer::held(), CommunityRevocation::unconfirmed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hosted_.reset();
    hosted_.add_community_session(kToken, offering());
    // Only the revoke endpoint is scripted, so the row's answer replaces the fake's own 204.
    if (row.answer) hosted_.script(HostedEndpoint::community_revoke, *row.answer);
    // revoke_community_session yields a CommunityRevocation outcome rather than a Result, so the
    // outcome is compared directly.
    EXPECT_EQ(loop_.run(revoke_community_session(loop_.routing(), kToken)), row.expected);
    const auto requests = hosted_.requests();
    // Whatever the outcome, exactly one DELETE with the token as bearer is sent, so no outcome
    // leads to a retry.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].target, "/api/community/connect/session");
    EXPECT_EQ(requests[0].headers.first("authorization"), "Bearer " + kToken);
  }
}

}  // namespace
}  // namespace vlq
