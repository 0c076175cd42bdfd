/*
 * Checks how claims are sealed into envelopes addressed to a recipient key. validate_envelope_key
 * vets the announced key and hpke_seal_base encrypts. seal_envelope_claims writes compact JSON
 * with sorted keys and seals it into a text that starts "vlq1.", the kid and a full stop.
 * seal_provider_envelope and seal_community_request_envelope build their claims from a session
 * before sealing. Most tests are tables of named rows that each expect an exact message, so a
 * changed text or a changed check order fails a row. EnvelopeRecipient holds the matching private
 * key and opens each envelope so its claims can be compared byte for byte.
 */
#include "hosted/envelope.hpp"

#include "base/build_info.hpp"
#include "base/constants.hpp"
#include "base/crypto.hpp"
#include "http/client/client.hpp"
#include "records/json_value.hpp"
#include "records/session.hpp"
#include "support/envelope_recipient.hpp"
#include "support/fixed_texts.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlq {
namespace {

namespace fixed = test::fixed;

using test::EnvelopeRecipient;

// The largest time a session can state. The expiry rows set server_time a few hundred seconds
// below it, so that iat plus 300 either overflows or just fits.
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kServerTime = 1700000000;  // of the sample sessions
// Sessions are built from this credential and checked against it, so their token_sha256 matches
// only its digest.
constexpr std::string_view kAccountCredential = "vq_account-credential-0123456789";
// Printable ASCII that JSON never escapes, so provider_claims can place it as it stands.
constexpr std::string_view kProviderKey = "nvapi-provider-key-0123456789";
// 64 lower-case hex digits, as the community gateway makes them.
constexpr std::string_view kNonce =
    "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
// The body_sha256 values the community claims must carry for the request bodies "" and "abc" in
// the rows below.
constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbcSha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// What a call gave: "" for success, else its message.
template <class T>
std::string outcome(const Result<T>& r) {
  // hpke_seal_base fails with an empty message, which outcome would report as success, so the test
  // of that function reads error() directly.
  return r ? std::string() : r.error().message;
}

// The announced key of a low-order X25519 point: it passes the key check,
// but every shared secret with it is all zero bytes.
EnvelopeKey low_order_key() {
  // envelope_key_for gives this key a matching kid and suite, so validate_envelope_key passes it.
  // Only the sealing step refuses it, which is why the low-order rows expect seal messages.
  return test::envelope_key_for(std::string(32, '\0'));
}

// Takes the key by value, so a row can change the suite of a copy that is already altered, as the
// last key-check row does.
EnvelopeKey with_suite(EnvelopeKey key, std::string suite) {
  key.suite = std::move(suite);
  return key;
}

// ---- validate_envelope_key -------------------------------------------------

TEST(ValidateEnvelopeKey, AcceptsTheCanonicalKeyAndGivesItsRawBytes) {
  const EnvelopeRecipient recipient;
  auto raw = validate_envelope_key(recipient.key());
  ASSERT_TRUE(raw) << raw.error().message;
  EXPECT_EQ(*raw, recipient.raw_public_key());
  // 32 raw bytes are 256 bits, and unpadded base64url needs ceil(256 / 6) = 43 characters to hold
  // them.
  EXPECT_EQ(recipient.key().public_key.size(), 43u);
}

// Each row breaks one field of a good key, or two to show which check runs first, and expects the
// message of the check that catches it. Decoding errors give the public-key message. A wrong byte
// count or kid gives the identity message. Any suite other than the exact canonical text gives the
// suite message.
TEST(ValidateEnvelopeKey, RefusesEachBadFieldWithItsMessage) {
  const EnvelopeRecipient recipient;
  const EnvelopeKey good = recipient.key();
  const std::string& raw = recipient.raw_public_key();
  const auto with_public_key = [&](std::string public_key) {
    EnvelopeKey k = good;
    k.public_key = std::move(public_key);
    return k;
  };
  const auto with_kid = [&](std::string kid) {
    EnvelopeKey k = good;
    k.kid = std::move(kid);
    return k;
  };
  // Swaps one character in place, so the length stays at 43 and only the alphabet or the spare
  // bits are wrong.
  const auto replaced_at = [&](std::size_t i, char c) {
    std::string pk = good.public_key;
    pk[i] = c;
    return with_public_key(pk);
  };
  // 32 bytes leave 2 bits in the last of 43 characters; they must be zero.
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char last = good.public_key.back();
  // For the spare bits to be zero, the last character must sit at an alphabet index that is a
  // multiple of 4, at most 60. The next index, at most 61, stays in range and sets only the lowest
  // spare bit; for example 'A' (index 0) becomes 'B' (index 1).
  const char trailing_bit_set = kAlphabet[kAlphabet.find(last) + 1];
  // Builds a well-encoded key from arbitrary raw bytes, so a wrong byte count reaches the identity
  // check rather than failing at decoding.
  const auto announcing = [](std::string_view bytes) { return test::envelope_key_for(bytes); };
  std::string upper_kid = good.kid;
  for (char& c : upper_kid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper_kid, good.kid) << "a kid of digits only would not show the case";

  // 41 characters are 1 modulo 4, a length no base64 text can have. 31 or 33 bytes decode cleanly
  // but are not 32. The kid rows show the kid must be exactly 32 lower-case hex digits: neither
  // the full 64-digit digest nor the first 32 digits of another digest passes.
  const struct {
    const char* name;
    EnvelopeKey input;
    std::string_view expected;
  } rows[] = {
      {"44 characters ending in =", with_public_key(good.public_key + "="),
       fixed::kEnvelopePublicKeyMessage},
      {"+ of the standard alphabet", replaced_at(5, '+'), fixed::kEnvelopePublicKeyMessage},
      {"/ of the standard alphabet", replaced_at(5, '/'), fixed::kEnvelopePublicKeyMessage},
      {"non-zero trailing bits", replaced_at(42, trailing_bit_set),
       fixed::kEnvelopePublicKeyMessage},
      {"length 1 modulo 4", with_public_key(good.public_key.substr(0, 41)),
       fixed::kEnvelopePublicKeyMessage},
      {"empty public key", announcing(""), fixed::kEnvelopeKeyIdentityMessage},
      {"31 bytes", announcing(raw.substr(0, 31)), fixed::kEnvelopeKeyIdentityMessage},
      {"33 bytes", announcing(raw + "x"), fixed::kEnvelopeKeyIdentityMessage},
      {"upper-case kid", with_kid(upper_kid), fixed::kEnvelopeKeyIdentityMessage},
      {"the whole 64-digit digest as kid", with_kid(sha256_hex(raw)),
       fixed::kEnvelopeKeyIdentityMessage},
      {"kid one digit short", with_kid(good.kid.substr(0, 31)), fixed::kEnvelopeKeyIdentityMessage},
      {"kid of another key", with_kid(sha256_hex("another key").substr(0, 32)),
       fixed::kEnvelopeKeyIdentityMessage},
      {"suite in lower case", with_suite(good, "hpke-v1-x25519-hkdf-sha256-aes256gcm"),
       fixed::kEnvelopeSuiteMessage},
      {"suite with a trailing space", with_suite(good, std::string(fixed::ENVELOPE_SUITE) + " "),
       fixed::kEnvelopeSuiteMessage},
      {"bad suite before a bad public key",
       with_suite(with_public_key(good.public_key + "="), "HPKE"), fixed::kEnvelopeSuiteMessage},
  };
  // The last row has both a bad suite and a bad public key, and its suite message shows the suite
  // is checked before the key is decoded.
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(validate_envelope_key(row.input)), row.expected) << row.name;
  }
}

// ---- hpke_seal_base --------------------------------------------------------

TEST(HpkeSealBase, SealsToTheRecipientWithTheEnvelopeInfo) {
  auto pair = hpke::generate_key_pair();
  ASSERT_TRUE(pair);
  // hpke_seal_base takes the raw 32-byte key, not its base64url text; here that key comes straight
  // from a generated pair.
  auto sealed = hpke_seal_base(pair->public_key, "claims", "aad");
  ASSERT_TRUE(sealed);
  // enc is the sender's 32-byte ephemeral X25519 key. The ciphertext is the plaintext plus a
  // 16-byte tag, so the 6 bytes of "claims" become 22.
  EXPECT_EQ(sealed->enc.size(), 32u);
  EXPECT_EQ(sealed->ciphertext.size(), std::string_view("claims").size() + 16);
  // Opening succeeds only if sealing used ENVELOPE_INFO and the same aad, so this pins the info
  // string the seal binds in.
  auto opened = hpke::open_base(sealed->enc, pair->private_key, fixed::ENVELOPE_INFO, "aad",
                                sealed->ciphertext);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), "claims");
}

// The two low-order points and a 31-byte input all fail. The message is left empty for the caller
// to fill, as the later seal rows expect kEnvelopeSealMessage or kProviderEnvelopeSealMessage.
TEST(HpkeSealBase, FailsWithoutTextOnAnUnusableKey) {
  const struct {
    const char* name;
    std::string input;
  } rows[] = {
      {"point of order 1 (all zero)", std::string(32, '\0')},
      {"point of order 4 (one)", std::string("\x01") + std::string(31, '\0')},
      {"31 bytes", std::string(31, '\x09')},
  };
  for (const auto& row : rows) {
    auto sealed = hpke_seal_base(row.input, "claims", "aad");
    ASSERT_FALSE(sealed) << row.name;
    EXPECT_EQ(sealed.error().message, "") << row.name;
  }
}

// ---- seal_envelope_claims --------------------------------------------------

TEST(SealEnvelopeClaims, EnvelopeOpensToTheCompactClaims) {
  const EnvelopeRecipient recipient;
  JsonValue claims;
  // The value holds a slash, a two-byte UTF-8 letter, a quote, a backslash, a newline and a
  // control byte, so every escaping rule is exercised at once.
  claims.set("z", JsonValue::string("a/b \xC3\xA9 \"q\" \\ \n\x01"));
  claims.set("a", JsonValue::integer(-7));
  auto text = seal_envelope_claims(recipient.key(), claims);
  ASSERT_TRUE(text) << text.error().message;
  // The text starts with "vlq1.", the 32-digit kid and a full stop: 5 + 32 + 1 = 38 characters.
  EXPECT_EQ(text->view().substr(0, 38), "vlq1." + recipient.key().kid + ".");
  // The enc fills characters 38 to 80, and another full stop follows at 81.
  EXPECT_EQ(text->view().at(81), '.') << "43 characters of enc";
  auto opened = recipient.open(text->view());
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, "{\"a\":-7,\"z\":\"a/b \xC3\xA9 \\\"q\\\" \\\\ \\n\\u0001\"}");
}

TEST(SealEnvelopeClaims, SealingTwiceGivesDifferentTextsOfEqualLength) {
  const EnvelopeRecipient recipient;
  JsonValue claims;
  claims.set("api_key", JsonValue::string("secret"));
  auto first = seal_envelope_claims(recipient.key(), claims);
  auto second = seal_envelope_claims(recipient.key(), claims);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->view(), second->view());
  EXPECT_EQ(first->size(), second->size());
  // Characters 38 to 80 hold the enc, so a fresh key pair for each seal makes them differ while
  // the lengths stay the same.
  EXPECT_NE(first->view().substr(38, 43), second->view().substr(38, 43)) << "a fresh enc each time";
  EXPECT_EQ(recipient.open(first->view()).value(), recipient.open(second->view()).value());
}

TEST(SealEnvelopeClaims, ClaimsOf9138BytesFillTheHeaderBudgetExactly) {
  const EnvelopeRecipient recipient;
  // {"k":"..."} is 8 bytes around the string.
  const auto claims_of = [](std::size_t size) {
    JsonValue claims;
    claims.set("k", JsonValue::string(std::string(size - 8, 'a')));
    return claims;
  };
  // 9138 claim bytes make a 9154-byte ciphertext that seals to exactly ENVELOPE_HEADER_LIMIT
  // characters, so the budget check accepts a text equal to the limit. 9139 bytes go one past it.
  auto fits = seal_envelope_claims(recipient.key(), claims_of(9138));
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(fits->size(), ENVELOPE_HEADER_LIMIT);
  EXPECT_EQ(recipient.open(fits->view()).value().size(), 9138u);
  EXPECT_EQ(outcome(seal_envelope_claims(recipient.key(), claims_of(9139))),
            fixed::kEnvelopeBudgetMessage);
}

TEST(SealEnvelopeClaims, FailuresInTheirOrder) {
  const EnvelopeRecipient recipient;
  JsonValue good;
  good.set("k", JsonValue::string("v"));
  JsonValue not_utf8;
  not_utf8.set("path", JsonValue::string("/a\xFF"));
  JsonValue not_finite;
  not_finite.set("n", JsonValue::floating(std::nan("")));
  JsonValue infinite_in_array;
  infinite_in_array.set("list", JsonValue::empty_array())
      .push_back(JsonValue::floating(std::numeric_limits<double>::infinity()));

  // Each row has one problem except the two with a bad suite. Claims that are not UTF-8, paired
  // with a bad suite, still give the encode message, so the claims are written before the key is
  // checked. With good claims, the key check's own suite message comes through unchanged. NaN and
  // infinity fail to encode even inside an array.
  const struct {
    const char* name;
    EnvelopeKey key;
    const JsonValue& claims;
    std::string_view expected;
  } rows[] = {
      {"a string that is not UTF-8", recipient.key(), not_utf8, fixed::kEnvelopeEncodeMessage},
      {"NaN", recipient.key(), not_finite, fixed::kEnvelopeEncodeMessage},
      {"infinity inside an array", recipient.key(), infinite_in_array,
       fixed::kEnvelopeEncodeMessage},
      {"writing fails before the key check", with_suite(recipient.key(), "x"), not_utf8,
       fixed::kEnvelopeEncodeMessage},
      {"the key check's own message", with_suite(recipient.key(), "x"), good,
       fixed::kEnvelopeSuiteMessage},
      {"low-order recipient key", low_order_key(), good, fixed::kEnvelopeSealMessage},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(seal_envelope_claims(row.key, row.claims)), row.expected) << row.name;
  }
}

// ---- seal_provider_envelope ------------------------------------------------

// The provider claims as the service reads them, for a key that needs no
// escaping or is given escaped.
std::string provider_claims(const Session& s, std::string_view provider, std::int64_t iat,
                            std::string_view escaped_key) {
  // Writes the claims in the order v, aud, sub, token_sha256, provider, iat, exp, api_key, always
  // with exp = iat + 300. escaped_key goes in as it stands, so a key holding a quote or backslash
  // must be passed already escaped.
  return R"({"v":1,"aud":")" + s.envelope_audience + R"(","sub":")" + s.tenant_id +
         R"(","token_sha256":")" + s.token_sha256 + R"(","provider":")" + std::string(provider) +
         R"(","iat":)" + std::to_string(iat) + R"(,"exp":)" + std::to_string(iat + 300) +
         R"(,"api_key":")" + std::string(escaped_key) + R"("})";
}

TEST(SealProviderEnvelope, ClaimsByteForByte) {
  const EnvelopeRecipient recipient;
  const Session session = test::account_session(recipient.key(), kAccountCredential);
  // server_time -100 with iat -40 is 60 seconds after server_time, still inside the window, and
  // exp becomes 260.
  Session negative_time = session;
  negative_time.server_time = -100;
  // 16 and 4096 bytes are the bounds of the key form. '!' and '~' are the first and last printable
  // non-space ASCII characters.
  const std::string longest_key(4096, '~');
  const std::string shortest_key = "!234567890123456";

  // The cerebras row spells the claims out in full to pin the provider name and the literal iat
  // 1700000000 and exp 1700000300. The escape row shows a quote and a backslash in the key
  // becoming \" and \\.
  const struct {
    const char* name;
    const Session& session;
    HostedProvider provider;
    std::string api_key;
    std::int64_t issued_at;
    std::string expected;
  } rows[] = {
      {"nvidia at server_time", session, HostedProvider::nvidia, std::string(kProviderKey),
       kServerTime, provider_claims(session, "nvidia", kServerTime, kProviderKey)},
      {"cerebras between token_sha256 and iat", session, HostedProvider::cerebras,
       std::string(kProviderKey), kServerTime,
       R"({"v":1,"aud":")" + std::string(SERVICE_BASE_URL) +
           R"(/connect","sub":"tenant-1","token_sha256":")" + session.token_sha256 +
           R"(","provider":"cerebras","iat":1700000000,"exp":1700000300,)" +
           R"("api_key":"nvapi-provider-key-0123456789"})"},
      {"quotation mark and reverse solidus escaped", session, HostedProvider::nvidia,
       R"(key"with\both-0123456)", kServerTime,
       provider_claims(session, "nvidia", kServerTime, R"(key\"with\\both-0123456)")},
      {"60 seconds after server_time", session, HostedProvider::nvidia, std::string(kProviderKey),
       kServerTime + 60, provider_claims(session, "nvidia", kServerTime + 60, kProviderKey)},
      {"negative times", negative_time, HostedProvider::nvidia, std::string(kProviderKey), -40,
       provider_claims(negative_time, "nvidia", -40, kProviderKey)},
      {"16-byte key", session, HostedProvider::nvidia, shortest_key, kServerTime,
       provider_claims(session, "nvidia", kServerTime, shortest_key)},
      {"4096-byte key", session, HostedProvider::nvidia, longest_key, kServerTime,
       provider_claims(session, "nvidia", kServerTime, longest_key)},
  };
  for (const auto& row : rows) {
    // issued_at is the caller's clock, checked against session.server_time. Each text is opened so
    // the exact claim bytes can be compared.
    auto text = seal_provider_envelope(row.session, row.provider, row.api_key, row.issued_at);
    ASSERT_TRUE(text) << row.name << ": " << text.error().message;
    auto opened = recipient.open(text->view());
    ASSERT_TRUE(opened) << row.name << ": " << opened.error().message;
    EXPECT_EQ(*opened, row.expected) << row.name;
  }
}

TEST(SealProviderEnvelope, RefusalsInTheirOrder) {
  const EnvelopeRecipient recipient;
  const Session session = test::account_session(recipient.key(), kAccountCredential);
  const auto changed = [&](const std::function<void(Session&)>& change) {
    Session s = session;
    change(s);
    return s;
  };
  const Session max_age_299 = changed([](Session& s) { s.envelope_max_age_seconds = 299; });
  const Session max_age_301 = changed([](Session& s) { s.envelope_max_age_seconds = 301; });
  // iat max - 100 equals server_time, but iat + 300 would pass the int64 maximum by 200.
  const Session near_end = changed([](Session& s) { s.server_time = kMaxI64 - 100; });
  // iat at the maximum is 30 seconds after server_time, inside the window, yet exp would pass the
  // maximum by 300.
  const Session at_end = changed([](Session& s) { s.server_time = kMaxI64 - 30; });
  const Session bad_suite = changed([](Session& s) { s.envelope_key.suite = std::string("x"); });
  // This row expects kProviderEnvelopeSealMessage rather than the generic seal message, so this
  // path words its own seal failure.
  const Session low_order = changed([](Session& s) { s.envelope_key = low_order_key(); });
  const std::string key(kProviderKey);

  // The key must be 16 to 4096 bytes of printable ASCII without space. issued_at must be 0 to 60
  // seconds after server_time, the max age exactly 300, and iat + 300 within range. A bad key with
  // issued_at one second early still gives the key-form message, so the key form is checked before
  // the window.
  const struct {
    const char* name;
    const Session& session;
    std::string api_key;
    std::int64_t issued_at;
    std::string_view expected;
  } rows[] = {
      {"15-byte key", session, std::string(15, 'k'), kServerTime, fixed::kProviderKeyFormMessage},
      {"4097-byte key", session, std::string(4097, 'k'), kServerTime,
       fixed::kProviderKeyFormMessage},
      {"20-byte key holding a space", session, "0123456789 123456789", kServerTime,
       fixed::kProviderKeyFormMessage},
      {"key holding DEL", session, key + "\x7F", kServerTime, fixed::kProviderKeyFormMessage},
      {"key holding a byte beyond ASCII", session, key + "\xC3\xA9", kServerTime,
       fixed::kProviderKeyFormMessage},
      {"key form before the window", session, std::string(15, 'k'), kServerTime - 1,
       fixed::kProviderKeyFormMessage},
      {"a second before server_time", session, key, kServerTime - 1,
       fixed::kEnvelopeRefreshSessionMessage},
      {"61 seconds after server_time", session, key, kServerTime + 61,
       fixed::kEnvelopeRefreshSessionMessage},
      {"max age 299", max_age_299, key, kServerTime, fixed::kEnvelopeRefreshSessionMessage},
      {"max age 301", max_age_301, key, kServerTime, fixed::kEnvelopeRefreshSessionMessage},
      {"expiry beyond the 64-bit range", near_end, key, kMaxI64 - 100,
       fixed::kEnvelopeExpiryMessage},
      {"window capped at the largest time", at_end, key, kMaxI64, fixed::kEnvelopeExpiryMessage},
      {"the key check's own message", bad_suite, key, kServerTime, fixed::kEnvelopeSuiteMessage},
      {"low-order recipient key", low_order, key, kServerTime, fixed::kProviderEnvelopeSealMessage},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(seal_provider_envelope(row.session, HostedProvider::nvidia, row.api_key,
                                             row.issued_at)),
              row.expected)
        << row.name;
  }
}

TEST(SealProviderEnvelope, ClaimsOf9138BytesFillTheHeaderLimitExactly) {
  const EnvelopeRecipient recipient;
  Session session = test::account_session(recipient.key(), kAccountCredential);
  // Measures the claims with an empty tenant, then fills tenant_id with enough 't's (which need no
  // escaping) to bring the claims to exactly 9138 bytes.
  session.tenant_id.clear();
  const std::size_t around = provider_claims(session, "nvidia", kServerTime, kProviderKey).size();
  session.tenant_id.assign(9138 - around, 't');

  auto fits = seal_provider_envelope(session, HostedProvider::nvidia, kProviderKey, kServerTime);
  ASSERT_TRUE(fits) << fits.error().message;
  // As with the general budget, 9138 claim bytes fill the header limit exactly.
  EXPECT_EQ(fits->size(), ENVELOPE_HEADER_LIMIT);
  EXPECT_EQ(recipient.open(fits->view()).value(),
            provider_claims(session, "nvidia", kServerTime, kProviderKey));

  // One more tenant byte gives the provider path's own limit message rather than the generic
  // budget message.
  session.tenant_id.push_back('t');
  EXPECT_EQ(
      outcome(seal_provider_envelope(session, HostedProvider::nvidia, kProviderKey, kServerTime)),
      fixed::kProviderEnvelopeLimitMessage);
}

// ---- seal_community_request_envelope ---------------------------------------

constexpr std::string_view kCommunityPath = "/connect/community/offer-1/v1/chat/completions";

TEST(SealCommunityRequestEnvelope, ClaimsInByteOrderOfTheirKeys) {
  const EnvelopeRecipient recipient;
  const community::Session bearer = test::community_session(recipient.key(), "bearer");
  const community::Session none = test::community_session(recipient.key(), "none");
  // Community claims come out sorted by key byte order, api_key first and v (2) last. aud is
  // SERVICE_BASE_URL + /connect/community, exp is 300 seconds after iat, and body_sha256 is the
  // lower-case hex digest of the body.
  const auto claims = [&](std::string_view api_key, std::string_view method,
                          std::string_view body_sha256) {
    return R"({"api_key":")" + std::string(api_key) + R"(","aud":")" +
           std::string(SERVICE_BASE_URL) + R"(/connect/community","body_sha256":")" +
           std::string(body_sha256) +
           R"(","connection_id":"community-connection-1","destination":"https://host.example/v1",)"
           R"("exp":1700000300,"iat":1700000000,"material_revision_id":"material-7","method":")" +
           std::string(method) + R"(","nonce":")" + std::string(kNonce) +
           R"(","offering_id":"offer-1","path":")" + std::string(kCommunityPath) +
           R"(","provider_id":"host-1","sub":"tenant-1","token_sha256":")" + bearer.token_sha256 +
           R"(","v":2})";
  };

  const struct {
    const char* name;
    const community::Session& session;
    std::string credential;
    std::string method;
    std::string body;
    std::string expected;
  } rows[] = {
      {"bearer offering", bearer, "community-secret", "POST", "abc",
       claims("community-secret", "POST", kAbcSha256)},
      {"offering without a credential", none, "", "GET", "", claims("", "GET", kEmptySha256)},
      {"credential escaped", bearer, R"(a"b\c)", "DELETE", "",
       claims(R"(a\"b\\c)", "DELETE", kEmptySha256)},
  };
  for (const auto& row : rows) {
    auto text = seal_community_request_envelope(row.session, row.credential, row.method,
                                                kCommunityPath, row.body, kNonce);
    ASSERT_TRUE(text) << row.name << ": " << text.error().message;
    auto opened = recipient.open(text->view());
    ASSERT_TRUE(opened) << row.name << ": " << opened.error().message;
    EXPECT_EQ(*opened, row.expected) << row.name;
    // These start and end checks restate the ordering, so a writer that reorders the keys fails
    // with a clear message.
    EXPECT_TRUE(opened->starts_with(R"({"api_key":)")) << row.name;
    EXPECT_TRUE(opened->ends_with(R"(,"v":2})")) << row.name;
  }
}

TEST(SealCommunityRequestEnvelope, NonceIs32To128UrlSafeCharacters) {
  const EnvelopeRecipient recipient;
  const community::Session session = test::community_session(recipient.key(), "none");
  // A nonce must be 32 to 128 characters drawn from A-Z, a-z, 0-9, _ and -. The bad-character rows
  // keep 64 bytes (one dropped and one added, or two dropped for the two-byte é), so only the
  // character is wrong.
  const struct {
    const char* name;
    std::string input;
    bool accepted;
  } rows[] = {
      {"64 lower-case hex digits", std::string(kNonce), true},
      {"32 characters", std::string(32, 'a'), true},
      {"128 characters", std::string(128, 'Z'), true},
      {"every kind of character", "AZaz09_-" + std::string(24, 'x'), true},
      {"31 characters", std::string(31, 'a'), false},
      {"129 characters", std::string(129, 'a'), false},
      {"holding a full stop", std::string(kNonce.substr(1)) + ".", false},
      {"holding a space", std::string(kNonce.substr(1)) + " ", false},
      {"holding base64's +", std::string(kNonce.substr(1)) + "+", false},
      {"holding a byte beyond ASCII", std::string(kNonce.substr(2)) + "\xC3\xA9", false},
      {"empty", "", false},
  };
  for (const auto& row : rows) {
    auto text = seal_community_request_envelope(session, "", "GET", kCommunityPath, "", row.input);
    EXPECT_EQ(outcome(text), row.accepted ? "" : fixed::kRequestContextMessage) << row.name;
  }
}

TEST(SealCommunityRequestEnvelope, CredentialSuitsTheAuthMode) {
  const EnvelopeRecipient recipient;
  // With auth mode none, the credential must be empty. With bearer, it must be 1 to 4096 bytes of
  // printable ASCII without space, tab or DEL. Any other mode, even "Bearer" with a capital, gets
  // the same credential message.
  const struct {
    const char* name;
    std::string auth_mode;
    std::string credential;
    bool accepted;
  } rows[] = {
      {"none, empty", "none", "", true},
      {"bearer, one byte", "bearer", "!", true},
      {"bearer, 4096 bytes", "bearer", std::string(4096, '~'), true},
      {"none, with a credential", "none", "x", false},
      {"bearer, empty", "bearer", "", false},
      {"bearer, 4097 bytes", "bearer", std::string(4097, 'k'), false},
      {"bearer, holding a space", "bearer", "to ken", false},
      {"bearer, holding a tab", "bearer", "to\tken", false},
      {"bearer, holding DEL", "bearer", "token\x7F", false},
      {"bearer, holding a byte beyond ASCII", "bearer", "token\xC3\xA9", false},
      {"another mode", "Bearer", "token", false},
  };
  for (const auto& row : rows) {
    // Each row builds its own session, since the auth mode lives in the session.
    const community::Session session = test::community_session(recipient.key(), row.auth_mode);
    auto text = seal_community_request_envelope(session, row.credential, "POST", kCommunityPath, "",
                                                kNonce);
    EXPECT_EQ(outcome(text), row.accepted ? "" : fixed::kCommunityCredentialMessage) << row.name;
  }
}

TEST(SealCommunityRequestEnvelope, OtherFailuresInTheirOrder) {
  const EnvelopeRecipient recipient;
  const auto session_with = [&](const std::function<void(community::Session&)>& change) {
    community::Session s = test::community_session(recipient.key(), "bearer");
    change(s);
    return s;
  };
  // 9000 path bytes push the claims far past the 9138-byte budget while the path stays valid
  // UTF-8.
  const std::string long_path = "/connect/community/offer-1/" + std::string(9000, 'p');

  // Only two orders are pinned here. A short nonce with a missing bearer credential gives the
  // nonce message. A missing credential with server_time at the maximum gives the credential
  // message. For expiry, server_time max - 300 reaches exactly the maximum and seals, while max -
  // 299 would overflow by one.
  const struct {
    const char* name;
    community::Session session;
    std::string credential;
    std::string path;
    std::string nonce;
    std::string_view expected;
  } rows[] = {
      {"nonce before credential", session_with([](auto&) {}), "", std::string(kCommunityPath),
       "short", fixed::kRequestContextMessage},
      {"credential before expiry", session_with([](auto& s) { s.server_time = kMaxI64; }), "",
       std::string(kCommunityPath), std::string(kNonce), fixed::kCommunityCredentialMessage},
      {"expiry beyond the 64-bit range",
       session_with([](auto& s) { s.server_time = kMaxI64 - 299; }), "token",
       std::string(kCommunityPath), std::string(kNonce), fixed::kEnvelopeExpiryMessage},
      {"the last server_time with an expiry",
       session_with([](auto& s) { s.server_time = kMaxI64 - 300; }), "token",
       std::string(kCommunityPath), std::string(kNonce), ""},
      {"the key check's own message", session_with([](auto& s) { s.envelope_key.suite = ""; }),
       "token", std::string(kCommunityPath), std::string(kNonce), fixed::kEnvelopeSuiteMessage},
      {"low-order recipient key", session_with([](auto& s) { s.envelope_key = low_order_key(); }),
       "token", std::string(kCommunityPath), std::string(kNonce), fixed::kEnvelopeSealMessage},
      {"path that is not UTF-8", session_with([](auto&) {}), "token",
       std::string(kCommunityPath) + "\xFF", std::string(kNonce), fixed::kEnvelopeEncodeMessage},
      {"claims beyond the header budget", session_with([](auto&) {}), "token", long_path,
       std::string(kNonce), fixed::kEnvelopeBudgetMessage},
  };
  for (const auto& row : rows) {
    // Method POST and body "{}" are the same in every row, so each row differs only by the change
    // it applies.
    auto text = seal_community_request_envelope(row.session, row.credential, "POST", row.path, "{}",
                                                row.nonce);
    EXPECT_EQ(outcome(text), row.expected) << row.name;
  }
}

// ---- insert_provider_envelope_header ---------------------------------------

http::ClientHeader header(std::string_view name, std::string_view value) {
  // Makes a non-sensitive field, so any sensitive flag found later can only come from
  // insert_provider_envelope_header.
  return {std::string(name), SecretString(value), false};
}

TEST(InsertProviderEnvelopeHeader, LeavesExactlyTheNewValue) {
  struct Row {
    const char* name;
    std::vector<std::string> fields;  // "name: value"
    std::optional<std::string> replaced;
  };
  // The rows cover zero, one and two existing envelope fields. With two, the first in field order
  // is the one returned, even when its name is in another case.
  const Row rows[] = {
      {"none before", {"authorization: Bearer vq_x", "content-type: application/json"}, {}},
      {"one before",
       {"authorization: Bearer vq_x", "x-vlq-provider-envelope: old",
        "content-type: application/json"},
       "old"},
      {"two before, one in another case",
       {"X-VLQ-Provider-Envelope: first", "authorization: Bearer vq_x",
        "x-vlq-provider-envelope: second"},
       "first"},
  };
  for (const Row& row : rows) {
    std::vector<http::ClientHeader> headers;
    std::vector<std::string> others;
    for (const std::string& field : row.fields) {
      const std::size_t colon = field.find(": ");
      headers.push_back(header(field.substr(0, colon), field.substr(colon + 2)));
      // others holds the expected survivors: every field that is not an envelope field in either
      // case, in its given order.
      if (field.find("nvelope") == std::string::npos) others.push_back(field);
    }
    // Returns the value of the first envelope field removed, or nothing if there was none.
    std::optional<SecretString> replaced =
        insert_provider_envelope_header(headers, SecretString("vlq1.new-envelope"));
    EXPECT_EQ(replaced.has_value(), row.replaced.has_value()) << row.name;
    if (replaced && row.replaced) {
      EXPECT_EQ(replaced->view(), *row.replaced) << row.name;
    }

    std::vector<std::string> kept;
    int envelopes = 0;
    // Afterwards exactly one field is named ENVELOPE_HEADER, holding the new value and marked
    // sensitive; where it sits is not checked.
    for (const http::ClientHeader& h : headers) {
      if (h.name == ENVELOPE_HEADER) {
        ++envelopes;
        EXPECT_EQ(h.value.view(), "vlq1.new-envelope") << row.name;
        EXPECT_TRUE(h.sensitive) << row.name;
      } else {
        kept.push_back(h.name + ": " + std::string(h.value.view()));
      }
    }
    EXPECT_EQ(envelopes, 1) << row.name;
    EXPECT_EQ(kept, others) << row.name << ": the other fields in their order";
  }
}

// ---- check_account_session -------------------------------------------------

TEST(CheckAccountSession, EachStepWithItsMessage) {
  const EnvelopeRecipient recipient;
  const auto changed = [&](const std::function<void(Session&)>& change) {
    Session s = test::account_session(recipient.key(), kAccountCredential);
    change(s);
    return s;
  };
  // The right credential's digest in upper case, to show the digest comparison is case-sensitive.
  std::string upper_digest = sha256_hex(kAccountCredential);
  for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Tenant and connection ids must be 1 to 256 bytes, server_time non-negative, and the max age
  // exactly 300. token_sha256 must be the lower-case hex digest of the credential. The audience
  // must be the service's own /connect URL; a trailing slash, the bare origin or a loopback
  // gateway are refused. Then validate_envelope_key runs and its messages pass through. The last
  // row breaks a binding and the key at once and gets the binding message, so bindings are checked
  // first.
  const struct {
    const char* name;
    Session input;
    std::string_view expected;
  } rows[] = {
      {"valid", changed([](Session&) {}), ""},
      {"tenant of 256 bytes", changed([](Session& s) { s.tenant_id.assign(256, 't'); }), ""},
      {"connection of 256 bytes", changed([](Session& s) { s.connection_id.assign(256, 'c'); }),
       ""},
      {"server_time 0", changed([](Session& s) { s.server_time = 0; }), ""},
      {"empty tenant", changed([](Session& s) { s.tenant_id.clear(); }),
       fixed::kSessionBindingMessage},
      {"tenant of 257 bytes", changed([](Session& s) { s.tenant_id.assign(257, 't'); }),
       fixed::kSessionBindingMessage},
      {"empty connection", changed([](Session& s) { s.connection_id.clear(); }),
       fixed::kSessionBindingMessage},
      {"connection of 257 bytes", changed([](Session& s) { s.connection_id.assign(257, 'c'); }),
       fixed::kSessionBindingMessage},
      {"server_time -1", changed([](Session& s) { s.server_time = -1; }),
       fixed::kSessionBindingMessage},
      {"the loopback test gateway's audience",
       changed([](Session& s) { s.envelope_audience = "http://127.0.0.1:8788/connect"; }),
       fixed::kSessionBindingMessage},
      {"audience with a trailing slash", changed([](Session& s) { s.envelope_audience += "/"; }),
       fixed::kSessionBindingMessage},
      {"the service origin alone",
       changed([](Session& s) { s.envelope_audience = std::string(SERVICE_BASE_URL); }),
       fixed::kSessionBindingMessage},
      {"max age 299", changed([](Session& s) { s.envelope_max_age_seconds = 299; }),
       fixed::kSessionBindingMessage},
      {"max age 301", changed([](Session& s) { s.envelope_max_age_seconds = 301; }),
       fixed::kSessionBindingMessage},
      {"upper-case digest", changed([&](Session& s) { s.token_sha256 = upper_digest; }),
       fixed::kSessionBindingMessage},
      {"digest of another credential",
       changed([](Session& s) { s.token_sha256 = sha256_hex("vq_other"); }),
       fixed::kSessionBindingMessage},
      {"bad suite", changed([](Session& s) { s.envelope_key.suite = std::string("x"); }),
       fixed::kEnvelopeSuiteMessage},
      {"undecodable public key", changed([](Session& s) { s.envelope_key.public_key += "="; }),
       fixed::kEnvelopePublicKeyMessage},
      {"kid mismatch", changed([](Session& s) { s.envelope_key.kid.assign(32, '0'); }),
       fixed::kEnvelopeKeyIdentityMessage},
      {"binding before the key", changed([](Session& s) {
         s.tenant_id.clear();
         s.envelope_key.suite = std::string("x");
       }),
       fixed::kSessionBindingMessage},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(check_account_session(row.input, kAccountCredential)), row.expected)
        << row.name;
  }
}

}  // namespace
}  // namespace vlq
