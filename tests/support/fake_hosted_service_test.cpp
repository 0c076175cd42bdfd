#include "support/fake_hosted_service.hpp"

#include "base/constants.hpp"
#include "base/crypto.hpp"
#include "base/hpke.hpp"
#include "records/json_read.hpp"
#include "records/session.hpp"
#include "support/fixed_texts.hpp"
#include "support/raw_client.hpp"
#include "support/table_row.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vlq::test {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kTime = 1'800'000'000;
const std::string kToken = "vq_account-token-0123456789";
const std::string kCommunityToken = "vc_community-token-0123456789";
const std::string kKeyJson = R"("nvapi-test-key-0123456789")";

// A request with a body framed by content-length.
std::string request_text(std::uint16_t port, std::string_view method, std::string_view target,
                         std::string headers, std::string_view body = {}) {
  if (!body.empty()) headers += "content-length: " + std::to_string(body.size()) + "\r\n";
  return simple_request(method, target, port, headers) + std::string(body);
}

RawResponse exchange(std::uint16_t port, std::string_view method, std::string_view target,
                     std::string headers = {}, std::string_view body = {}) {
  RawClient client(port);
  EXPECT_TRUE(client.send(request_text(port, method, target, std::move(headers), body)));
  auto response = client.read_response();
  EXPECT_TRUE(response) << method << " " << target;
  return response.value_or(RawResponse{});
}

std::string bearer(std::string_view token) {
  return "authorization: Bearer " + std::string(token) + "\r\n";
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The refusal of claims that should have read `right`.
std::string differs_at(std::string_view sent, std::string_view right) {
  const auto at = std::mismatch(sent.begin(), sent.end(), right.begin(), right.end()).first;
  return "the claims differ from the expected text at byte " + std::to_string(at - sent.begin());
}

// Seals `claims` as the connector does, to the fake's current key; `aad`
// replaces the additional data when given.
std::string seal(const FakeHostedService& fake, std::string_view claims,
                 std::optional<std::string> aad = std::nullopt) {
  const EnvelopeKey key = fake.envelope_key();
  auto sealed =
      hpke::seal_base(fake.public_key_bytes(), fixed::ENVELOPE_INFO,
                      aad.value_or(std::string(fixed::ENVELOPE_AAD_PREFIX) + key.kid), claims);
  EXPECT_TRUE(sealed);
  return std::string(fixed::ENVELOPE_PREFIX) + key.kid + "." + base64url_encode(sealed->enc) + "." +
         base64url_encode(sealed->ciphertext);
}

// The provider claims, written out by hand.
std::string provider_claims(std::int64_t iat, std::string_view api_key_json = kKeyJson) {
  return R"({"v":1,"aud":")" + std::string(SERVICE_BASE_URL) +
         R"(/connect","sub":"tenant-1","token_sha256":")" + sha256_hex(kToken) +
         R"(","provider":"nvidia","iat":)" + std::to_string(iat) + R"(,"exp":)" +
         std::to_string(iat + 300) + R"(,"api_key":)" + std::string(api_key_json) + "}";
}

community::Selection offering() {
  auto value = parse_json_value(
      R"({"provider_id":"p1","endpoint_id":"e1","offering_id":"o1","material_revision_id":"m1",)"
      R"("price_revision_id":"pr1","privacy_revision_id":"pv1","base_url":"https://host.example/v1",)"
      R"("auth_mode":"bearer","served_model_id":"model-a","profile":"vlq.chat.v1","capabilities":null,)"
      R"("privacy":{},"price":{},"provider_name":"Host","connection_id":"conn-c","tenant":"tenant-c",)"
      R"("client":"claude_code","mode":"agent"})");
  return community_selection_from_value(std::move(value.value())).value();
}

std::string community_claims(std::string_view nonce, std::string_view body,
                             std::int64_t iat = kTime) {
  return R"({"api_key":"host-key","aud":")" + std::string(SERVICE_BASE_URL) +
         R"(/connect/community","body_sha256":")" + sha256_hex(body) +
         R"(","connection_id":"conn-c","destination":"https://host.example/v1","exp":)" +
         std::to_string(iat + 300) + R"(,"iat":)" + std::to_string(iat) +
         R"(,"material_revision_id":"m1","method":"POST","nonce":")" + std::string(nonce) +
         R"(","offering_id":"o1","path":"/connect/community/o1/v1/responses","provider_id":"p1",)"
         R"("sub":"tenant-c","token_sha256":")" +
         sha256_hex(kCommunityToken) + R"(","v":2})";
}

class FakeHostedServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.set_server_time(kTime);
    fake_.add_account(kToken, "tenant-1", "conn-1");
    fake_.add_community_session(kCommunityToken, offering());
  }

  RawResponse get(std::string_view target, std::string headers = {}) {
    return exchange(fake_.port(), "GET", target, std::move(headers));
  }

  FakeHostedService fake_;
};

TEST_F(FakeHostedServiceTest, SessionsGoToLiveTokensOnly) {
  fake_.add_account("vq_revoked-token-0123456789", "tenant-2", "conn-2");
  ASSERT_EQ(exchange(fake_.port(), "DELETE", "/api/connect/session",
                     bearer("vq_revoked-token-0123456789"))
                .status,
            204);
  struct Input {
    std::string_view method;
    std::string_view path;
    std::string headers;
  };
  const Row<Input, int> rows[] = {
      {"account session", {"GET", "/api/connect/session", bearer(kToken)}, 200},
      {"unknown token", {"GET", "/api/connect/session", bearer("vq_other")}, 401},
      {"revoked token",
       {"GET", "/api/connect/session", bearer("vq_revoked-token-0123456789")},
       401},
      {"lower-case bearer",
       {"GET", "/api/connect/session", "authorization: bearer " + kToken + "\r\n"},
       401},
      {"no authorization", {"GET", "/api/connect/session", ""}, 401},
      {"community token for an account",
       {"GET", "/api/connect/session", bearer(kCommunityToken)},
       401},
      {"revoke an unknown token", {"DELETE", "/api/connect/session", bearer("vq_other")}, 401},
      {"community session",
       {"GET", "/api/community/connect/session", bearer(kCommunityToken)},
       200},
      {"account token for a community",
       {"GET", "/api/community/connect/session", bearer(kToken)},
       401},
      {"post to the session", {"POST", "/api/connect/session", bearer(kToken)}, 405},
  };
  for (const auto& row : rows) {
    const RawResponse r =
        exchange(fake_.port(), row.input.method, row.input.path, row.input.headers);
    EXPECT_EQ(r.status, row.expected) << row.name;
  }
}

TEST_F(FakeHostedServiceTest, AccountSessionNamesTheAccountTheDigestAndTheKey) {
  const RawResponse r = get("/api/connect/session", bearer(kToken));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto session = read_session(r.body);
  ASSERT_TRUE(session) << r.body;
  EXPECT_EQ(session->tenant_id, "tenant-1");
  EXPECT_EQ(session->connection_id, "conn-1");
  EXPECT_EQ(session->token_sha256, sha256_hex(kToken));
  EXPECT_EQ(session->server_time, kTime);
  EXPECT_EQ(session->envelope_audience, std::string(SERVICE_BASE_URL) + "/connect");
  EXPECT_EQ(session->envelope_max_age_seconds, 300u);
  const EnvelopeKey& key = session->envelope_key;
  EXPECT_EQ(key, fake_.envelope_key());
  EXPECT_EQ(key.suite, fixed::ENVELOPE_SUITE);
  // The key's identity is the digest of the raw bytes its text encodes.
  auto raw = base64url_decode(key.public_key);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, fake_.public_key_bytes());
  EXPECT_EQ(key.kid, sha256_hex(*raw).substr(0, 32));
}

TEST_F(FakeHostedServiceTest, CommunitySessionCarriesTheOffering) {
  const RawResponse r = get("/api/community/connect/session", bearer(kCommunityToken));
  ASSERT_EQ(r.status, 200);
  auto value = parse_json_value(r.body);
  ASSERT_TRUE(value);
  auto session = community_session_from_value(std::move(*value));
  ASSERT_TRUE(session) << r.body;
  EXPECT_EQ(session->tenant_id, "tenant-c");
  EXPECT_EQ(session->connection_id, "conn-c");
  EXPECT_EQ(session->token_sha256, sha256_hex(kCommunityToken));
  EXPECT_EQ(session->envelope_audience, std::string(SERVICE_BASE_URL) + "/connect/community");
  EXPECT_EQ(session->community, offering());

  // A refusal carries its message where the connector looks for it.
  const RawResponse refused = get("/api/community/connect/session", bearer("vc_other"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":{"message":"Unknown or revoked community token"}})");
}

TEST_F(FakeHostedServiceTest, SessionAnswerVariants) {
  struct Expected {
    bool strict_read;  // whether the connector's strict reader takes it
    std::string audience;
    std::string digest;
  };
  const std::string audience = std::string(SERVICE_BASE_URL) + "/connect";
  std::string upper = sha256_hex(kToken);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Row<SessionVariant, Expected> rows[] = {
      {"object", SessionVariant::object, {true, audience, sha256_hex(kToken)}},
      {"array", SessionVariant::array, {true, audience, sha256_hex(kToken)}},
      {"repeated key", SessionVariant::repeated_key, {false, "", ""}},
      {"wrong audience",
       SessionVariant::wrong_audience,
       {true, fake_.origin() + "/connect", sha256_hex(kToken)}},
      {"wrong digest", SessionVariant::wrong_digest, {true, audience, upper}},
  };
  for (const auto& row : rows) {
    fake_.script(HostedEndpoint::account_session, fake_.session_answer(kToken, row.input));
    const RawResponse r = get("/api/connect/session", bearer(kToken));
    EXPECT_EQ(r.status, 200) << row.name;
    auto session = read_session(r.body);
    ASSERT_EQ(session.has_value(), row.expected.strict_read) << row.name << ": " << r.body;
    if (!session) continue;
    EXPECT_EQ(session->envelope_audience, row.expected.audience) << row.name;
    EXPECT_EQ(session->token_sha256, row.expected.digest) << row.name;
  }
  // Read leniently, the repeated key is still the one session.
  const auto value = parse_json_value(
      fake_.session_answer(kToken, SessionVariant::repeated_key).pieces.front().bytes);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->size(), 7u);
}

class ProviderEnvelopeTest : public FakeHostedServiceTest {
 protected:
  void SetUp() override {
    FakeHostedServiceTest::SetUp();
    ASSERT_EQ(get("/api/connect/session", bearer(kToken)).status, 200);
  }

  RawResponse forward(std::string headers, std::string_view target =
                                               "/connect/nvidia/v1/chat/"
                                               "completions?stream=true") {
    return exchange(fake_.port(), "POST", target, std::move(headers), R"({"model":"m"})");
  }
};

TEST_F(ProviderEnvelopeTest, ClaimsMustBeExactlyTheExpectedText) {
  struct Input {
    std::string claims;
    std::optional<std::string> aad;
  };
  struct Expected {
    int status;
    std::string check;
  };
  const std::string exact = provider_claims(kTime + 5);
  const std::string aud = R"("aud":")" + std::string(SERVICE_BASE_URL) + R"(/connect")";
  const std::string swapped =
      replaced(exact, aud + R"(,"sub":"tenant-1")", R"("sub":"tenant-1",)" + aud);
  const std::string spaced = replaced(exact, R"("v":1)", R"("v": 1)");
  const std::string other_tenant = replaced(exact, "tenant-1", "tenant-2");
  const std::string cerebras = replaced(exact, "nvidia", "cerebras");
  const std::string short_exp =
      replaced(exact, std::to_string(kTime + 305), std::to_string(kTime + 304));
  const std::string unicode_quote = provider_claims(kTime, R"("nvapi-\u0022quoted-key-0123")");
  const std::string solidus = provider_claims(kTime, R"("nvapi-a\/b-key-0123456")");
  const std::string upper_hex = provider_claims(kTime, R"("nvapi-\u001F-key-01234567")");
  const std::string tab_code = provider_claims(kTime, R"("nvapi-\u0009-key-012345678")");
  const Row<Input, Expected> rows[] = {
      {"exact claims", {exact, {}}, {200, "ok"}},
      {"wrong additional data",
       {exact, std::string(fixed::ENVELOPE_AAD_PREFIX) + std::string(32, '0')},
       {400, "does not open with the service's key"}},
      {"additional data without the kid",
       {exact, std::string(fixed::ENVELOPE_AAD_PREFIX)},
       {400, "does not open with the service's key"}},
      {"audience and subject swapped", {swapped, {}}, {400, differs_at(swapped, exact)}},
      {"space after a colon", {spaced, {}}, {400, differs_at(spaced, exact)}},
      {"another subject", {other_tenant, {}}, {400, differs_at(other_tenant, exact)}},
      {"another provider", {cerebras, {}}, {400, differs_at(cerebras, exact)}},
      {"exp one second short", {short_exp, {}}, {400, differs_at(short_exp, exact)}},
      {"quotation mark escaped",
       {provider_claims(kTime, R"("nvapi-\"quoted\"-key-0123")"), {}},
       {200, "ok"}},
      {"quotation mark as a unicode escape",
       {unicode_quote, {}},
       {400, differs_at(unicode_quote, provider_claims(kTime, R"("nvapi-\"quoted-key-0123")"))}},
      {"solidus escaped",
       {solidus, {}},
       {400, differs_at(solidus, provider_claims(kTime, R"("nvapi-a/b-key-0123456")"))}},
      {"control character in lower-case hex",
       {provider_claims(kTime, R"("nvapi-\u001f-key-01234567")"), {}},
       {200, "ok"}},
      {"control character in upper-case hex",
       {upper_hex, {}},
       {400, differs_at(upper_hex, provider_claims(kTime, R"("nvapi-\u001f-key-01234567")"))}},
      {"tab as a unicode escape",
       {tab_code, {}},
       {400, differs_at(tab_code, provider_claims(kTime, R"("nvapi-\t-key-012345678")"))}},
      {"iat at the session's time", {provider_claims(kTime), {}}, {200, "ok"}},
      {"iat 60 seconds later", {provider_claims(kTime + 60), {}}, {200, "ok"}},
      {"iat 61 seconds later",
       {provider_claims(kTime + 61), {}},
       {400, "iat lies outside the session's window"}},
      {"iat before the session",
       {provider_claims(kTime - 1), {}},
       {400, "iat lies outside the session's window"}},
      {"claims not JSON", {"vlq", {}}, {400, "the claims are not a JSON object"}},
      {"claims without iat", {R"({"api_key":"k"})", {}}, {400, "the claims have no integer iat"}},
  };
  for (const auto& row : rows) {
    const std::string envelope = seal(fake_, row.input.claims, row.input.aad);
    const RawResponse r =
        forward(bearer(kToken) + std::string(ENVELOPE_HEADER) + ": " + envelope + "\r\n");
    EXPECT_EQ(r.status, row.expected.status) << row.name << ": " << r.body;
    const auto recorded = fake_.requests().back();
    EXPECT_EQ(recorded.envelope_check, row.expected.check) << row.name;
    if (row.expected.status == 400) {
      EXPECT_EQ(r.body, R"({"error":"envelope: )" + row.expected.check + R"("})") << row.name;
    }
  }
}

TEST_F(ProviderEnvelopeTest, SuccessEchoesTheRequestWithoutTheKey) {
  const RawResponse r = forward(bearer(kToken) + std::string(ENVELOPE_HEADER) + ": " +
                                seal(fake_, provider_claims(kTime)) + "\r\n");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"method":"POST","path":"v1/chat/completions","provider":"nvidia","query":"stream=true"})");
  const auto recorded = fake_.requests().back();
  EXPECT_EQ(recorded.endpoint, HostedEndpoint::provider);
  EXPECT_EQ(recorded.claims.view(), provider_claims(kTime));
  EXPECT_EQ(recorded.body, R"({"model":"m"})");
}

TEST_F(ProviderEnvelopeTest, EnvelopeTextAndBearerFaults) {
  const std::string good = seal(fake_, provider_claims(kTime));
  const std::string header = std::string(ENVELOPE_HEADER) + ": ";
  struct Expected {
    int status;
    std::string check;
  };
  const Row<std::string, Expected> rows[] = {
      {"no envelope", bearer(kToken), {400, ""}},
      {"unknown bearer",
       bearer("vq_other") + header + good + "\r\n",
       {401, "not checked: the bearer was refused"}},
      {"envelope twice",
       bearer(kToken) + header + good + "\r\n" + header + good + "\r\n",
       {400, "the header is repeated"}},
      {"other prefix",
       bearer(kToken) + header + "vlq2." + good.substr(5) + "\r\n",
       {400, "not a vlq1 envelope"}},
      {"padded ciphertext",
       bearer(kToken) + header + good + "=\r\n",
       {400, "enc or ciphertext is not canonical base64url"}},
      {"a fourth field",
       bearer(kToken) + header + good + ".x\r\n",
       {400, "not three fields after the prefix"}},
  };
  for (const auto& row : rows) {
    const RawResponse r = forward(row.input);
    EXPECT_EQ(r.status, row.expected.status) << row.name << ": " << r.body;
    EXPECT_EQ(fake_.requests().back().envelope_check, row.expected.check) << row.name;
  }
}

TEST_F(ProviderEnvelopeTest, RotatedKeyRefusesEnvelopesSealedToTheOldOne) {
  const std::string old_envelope = seal(fake_, provider_claims(kTime));
  const EnvelopeKey old_key = fake_.envelope_key();
  const EnvelopeKey new_key = fake_.rotate_key();
  EXPECT_NE(new_key.kid, old_key.kid);

  const std::string header = std::string(ENVELOPE_HEADER) + ": ";
  EXPECT_EQ(forward(bearer(kToken) + header + old_envelope + "\r\n").status, 400);
  EXPECT_EQ(fake_.requests().back().envelope_check, "sealed to an unknown key id");
  EXPECT_EQ(forward(bearer(kToken) + header + seal(fake_, provider_claims(kTime)) + "\r\n").status,
            200);
  // Sessions from now on announce the new key.
  auto session = read_session(get("/api/connect/session", bearer(kToken)).body);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->envelope_key, new_key);
}

TEST_F(FakeHostedServiceTest, AnEnvelopeOfAnEarlierSessionStaysGood) {
  // The connector keeps an envelope sealed to one session while it fetches
  // newer ones with the same key: its issue time may lie in the window of
  // any session issued to the token.
  ASSERT_EQ(get("/api/connect/session", bearer(kToken)).status, 200);
  fake_.set_server_time(kTime + 100);
  ASSERT_EQ(get("/api/connect/session", bearer(kToken)).status, 200);
  const std::string header = std::string(ENVELOPE_HEADER) + ": ";
  const std::string target = "/connect/nvidia/v1/models";
  const Row<std::int64_t, std::string> rows[] = {
      {"in the first session's window", kTime + 10, "ok"},
      {"in the second session's window", kTime + 160, "ok"},
      {"between the two windows", kTime + 61, "iat lies outside the session's window"},
  };
  for (const auto& row : rows) {
    const std::string envelope = seal(fake_, provider_claims(row.input));
    (void)exchange(fake_.port(), "GET", target, bearer(kToken) + header + envelope + "\r\n");
    EXPECT_EQ(fake_.requests().back().envelope_check, row.expected) << row.name;
  }
}

TEST_F(FakeHostedServiceTest, ScriptedSessionCountsAsIssued) {
  // No session was answered yet: the window has nothing to start from.
  const std::string header = std::string(ENVELOPE_HEADER) + ": ";
  const std::string envelope = seal(fake_, provider_claims(kTime));
  const std::string target = "/connect/nvidia/v1/models";
  EXPECT_EQ(
      exchange(fake_.port(), "GET", target, bearer(kToken) + header + envelope + "\r\n").status,
      400);
  EXPECT_EQ(fake_.requests().back().envelope_check, "no session was issued to this token");

  fake_.script(HostedEndpoint::account_session,
               fake_.session_answer(kToken, SessionVariant::array));
  fake_.set_server_time(kTime + 1000);  // the scripted answer keeps the time it was made at
  ASSERT_EQ(get("/api/connect/session", bearer(kToken)).status, 200);
  EXPECT_EQ(
      exchange(fake_.port(), "GET", target, bearer(kToken) + header + envelope + "\r\n").status,
      200);
}

TEST_F(FakeHostedServiceTest, CommunityClaimsBindTheRequest) {
  ASSERT_EQ(get("/api/community/connect/session", bearer(kCommunityToken)).status, 200);
  const std::string body = R"({"input":"hi"})";
  const std::string nonce(64, 'a');
  struct Input {
    std::string target;
    std::string claims;
  };
  struct Expected {
    int status;
    std::string check;
  };
  const std::string target = "/connect/community/o1/v1/responses";
  const std::string exact = community_claims(nonce, body);
  const std::string other_body = community_claims(std::string(64, 'b'), "{}");
  const std::string late = community_claims(std::string(64, 'd'), body, kTime + 1);
  const std::string v_first =
      R"({"v":2,)" +
      replaced(community_claims(std::string(64, 'f'), body), R"(,"v":2})", "}").substr(1);
  const Row<Input, Expected> rows[] = {
      {"exact claims", {target, exact}, {200, "ok"}},
      {"the same nonce again", {target, exact}, {400, "the nonce was used before"}},
      {"claims for another body",
       {target, other_body},
       {400, differs_at(other_body, community_claims(std::string(64, 'b'), body))}},
      {"upper-case nonce",
       {target, community_claims(std::string(64, 'C'), body)},
       {400, "the nonce is not 64 lower-case hex digits"}},
      {"iat not the session's",
       {target, late},
       {400, differs_at(late, community_claims(std::string(64, 'd'), body))}},
      {"another offering in the path",
       {"/connect/community/o2/v1/responses",
        replaced(community_claims(std::string(64, 'e'), body), "/o1/", "/o2/")},
       {400, "the path names another offering than the session"}},
      {"version first",
       {target, v_first},
       {400, differs_at(v_first, community_claims(std::string(64, 'f'), body))}},
  };
  for (const auto& row : rows) {
    const RawResponse r = exchange(fake_.port(), "POST", row.input.target,
                                   bearer(kCommunityToken) + std::string(ENVELOPE_HEADER) + ": " +
                                       seal(fake_, row.input.claims) + "\r\n",
                                   body);
    EXPECT_EQ(r.status, row.expected.status) << row.name << ": " << r.body;
    EXPECT_EQ(fake_.requests().back().envelope_check, row.expected.check) << row.name;
  }
}

TEST_F(FakeHostedServiceTest, RecordsEachRequestAsReceivedOnOneConnection) {
  RawClient client(fake_.port());
  ASSERT_TRUE(client.send(request_text(fake_.port(), "PUT", "/elsewhere?a=%2F&a=+",
                                       "X-One: 1\r\nx-two: 2\r\nX-One: 3\r\n", "body bytes")));
  auto first = client.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 404);
  // Keep-alive: the same connection carries the next request.
  ASSERT_TRUE(
      client.send(request_text(fake_.port(), "GET", "/api/connect/session", bearer(kToken))));
  auto second = client.read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);

  const auto recorded = fake_.requests();
  ASSERT_EQ(recorded.size(), 2u);
  const HostedRequest& r = recorded[0];
  EXPECT_EQ(r.endpoint, HostedEndpoint::unknown);
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/elsewhere?a=%2F&a=+");
  EXPECT_EQ(r.query(), "a=%2F&a=+");
  EXPECT_EQ(r.body, "body bytes");
  std::vector<std::pair<std::string, std::string>> fields;
  for (auto f : r.headers) fields.emplace_back(f.name, f.value);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"host", "127.0.0.1:" + std::to_string(fake_.port())},
      {"x-one", "1"},
      {"x-two", "2"},
      {"x-one", "3"},
      {"content-length", "10"}};
  EXPECT_EQ(fields, expected);
  EXPECT_EQ(recorded[1].endpoint, HostedEndpoint::account_session);
  EXPECT_EQ(fake_.requests(HostedEndpoint::account_session).size(), 1u);
}

TEST_F(FakeHostedServiceTest, ModelProfiles) {
  const ProfileKey key{"cerebras", "org/model:v1+x@y z", "codex_toml", "agent"};
  EXPECT_EQ(model_profile_query(key),
            "client=codex_toml&mode=agent&model=org%2Fmodel%3Av1%2Bx%40y+z&provider=cerebras");
  fake_.set_profile(key, R"({"format":"doc"})");
  struct Expected {
    int status;
    std::string body;
  };
  const Row<std::string, Expected> rows[] = {
      {"the profile's query",
       std::string("?").append(model_profile_query(key)),
       {200, R"({"connection_document":{"format":"doc"}})"}},
      {"another mode",
       "?client=codex_toml&mode=mcp&model=org%2Fmodel%3Av1%2Bx%40y+z&provider=cerebras",
       {404, R"({"error":"No profile for this model"})"}},
      {"no provider",
       "?client=codex_toml&mode=agent&model=x",
       {400, R"({"error":"The query needs client, mode, model and provider once each"})"}},
      {"mode twice",
       "?client=codex_toml&mode=agent&mode=agent&model=org%2Fmodel%3Av1%2Bx%40y+z&provider="
       "cerebras",
       {400, R"({"error":"The query needs client, mode, model and provider once each"})"}},
  };
  for (const auto& row : rows) {
    const RawResponse r = get("/api/model-profile" + row.input);
    EXPECT_EQ(r.status, row.expected.status) << row.name;
    EXPECT_EQ(r.body, row.expected.body) << row.name;
    EXPECT_EQ(fake_.requests().back().query(), row.input.substr(1)) << row.name;
  }
}

// What a client sees of each scripted ending.
TEST_F(FakeHostedServiceTest, ScriptedBodiesAsTheClientSeesThem) {
  enum class Outcome { clean_end, cut, still_open };
  struct Expected {
    std::vector<std::string> chunks;
    Outcome outcome;
  };
  auto answer = [](std::vector<BodyPiece> pieces, ScriptedAnswer::Ending ending,
                   std::size_t generated = 0) {
    ScriptedAnswer a;
    a.headers = {{"x-step", "1"}, {"x-step", "2"}};
    a.pieces = std::move(pieces);
    a.ending = ending;
    a.generated_bytes = generated;
    a.generated_byte = 'g';
    return a;
  };
  using Ending = ScriptedAnswer::Ending;
  const Row<ScriptedAnswer, Expected> rows[] = {
      {"delayed pieces",
       answer({{"ab", 0ms}, {"cd", 50ms}}, Ending::complete),
       {{"ab", "cd"}, Outcome::clean_end}},
      {"cut after a piece", answer({{"ab", 0ms}}, Ending::cut), {{"ab"}, Outcome::cut}},
      {"stall after a piece", answer({{"ab", 0ms}}, Ending::stall), {{"ab"}, Outcome::still_open}},
      {"generated bytes",
       answer({{"[", 0ms}}, Ending::complete, 70'000),
       {{"[", std::string(65'536, 'g'), std::string(70'000 - 65'536, 'g')}, Outcome::clean_end}},
  };
  for (const auto& row : rows) {
    fake_.script(HostedEndpoint::account_session, row.input);
    RawClient client(fake_.port(), 500ms);
    ASSERT_TRUE(client.send(request_text(fake_.port(), "GET", "/api/connect/session", {})));
    auto head = client.read_head();
    ASSERT_TRUE(head) << row.name;
    EXPECT_EQ(head->status, 200) << row.name;
    EXPECT_EQ(head->count("x-step"), 2u) << row.name;
    EXPECT_EQ(head->header("transfer-encoding"), "chunked") << row.name;
    std::vector<std::string> chunks;
    std::optional<std::string> chunk;
    while ((chunk = client.read_chunk()) && !chunk->empty()) chunks.push_back(*chunk);
    EXPECT_EQ(chunks, row.expected.chunks) << row.name;
    switch (row.expected.outcome) {
      case Outcome::clean_end:
        EXPECT_EQ(chunk, "") << row.name;
        break;
      case Outcome::cut:
        EXPECT_FALSE(chunk) << row.name;
        EXPECT_TRUE(client.closed_by_server()) << row.name;
        break;
      case Outcome::still_open:
        EXPECT_FALSE(chunk) << row.name;
        EXPECT_FALSE(client.readable(200ms)) << row.name;
        break;
    }
  }
}

TEST_F(FakeHostedServiceTest, CutBodyFallsShortOfItsDeclaredLength) {
  ScriptedAnswer a;
  a.headers = {{"content-length", "10"}};
  a.pieces = {{"abc", 0ms}};
  a.ending = ScriptedAnswer::Ending::cut;
  fake_.script(HostedEndpoint::provider, a);
  RawClient client(fake_.port());
  ASSERT_TRUE(client.send(request_text(fake_.port(), "GET", "/connect/nvidia/v1/models", {})));
  auto head = client.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("content-length"), "10");
  EXPECT_EQ(client.read_until_close(), "abc");
}

TEST_F(FakeHostedServiceTest, HeldAnswerSendsNothingAndIsUsedOnce) {
  fake_.script(HostedEndpoint::account_session, ScriptedAnswer::held());
  {
    RawClient client(fake_.port());
    ASSERT_TRUE(
        client.send(request_text(fake_.port(), "GET", "/api/connect/session", bearer(kToken))));
    EXPECT_FALSE(client.readable(300ms));
  }
  // The one-shot answer is spent: the next request gets the session.
  EXPECT_EQ(get("/api/connect/session", bearer(kToken)).status, 200);
  EXPECT_EQ(fake_.requests(HostedEndpoint::account_session).size(), 2u);
}

}  // namespace
}  // namespace vlq::test
