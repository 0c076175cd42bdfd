#include "hosted/envelope.hpp"

#include "base/constants.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "http/client/client.hpp"
#include "records/json_value.hpp"
#include "records/json_write.hpp"
#include "records/session.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace vlq {
namespace {

constexpr std::size_t kKidSize = 32;
constexpr std::size_t kMinNonceBytes = 32;
constexpr std::size_t kMaxNonceBytes = 128;
constexpr std::size_t kMaxSessionIdBytes = 256;
// An issue time may run this far ahead of the session's server_time: a
// cached session is reused for less than 30 seconds.
constexpr std::int64_t kIssueWindowSecs = 60;
constexpr std::int64_t kProviderClaimsVersion = 1;
constexpr std::int64_t kCommunityClaimsVersion = 2;
constexpr std::string_view kEnvelopeAudienceSuffix = "/connect";

// The failure texts of one kind of envelope.
struct SealMessages {
  std::string_view seal;
  std::string_view budget;
};
constexpr SealMessages kClaimsSealMessages{kEnvelopeSealMessage, kEnvelopeBudgetMessage};
constexpr SealMessages kProviderSealMessages{kProviderEnvelopeSealMessage,
                                             kProviderEnvelopeLimitMessage};

bool valid_nonce(std::string_view nonce) {
  if (nonce.size() < kMinNonceBytes || nonce.size() > kMaxNonceBytes) return false;
  for (char c : nonce) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && c != '_' && c != '-') return false;
  }
  return true;
}

bool credential_suits(std::string_view auth_mode, std::string_view credential) {
  if (auth_mode == "none") return credential.empty();
  if (auth_mode == "bearer") return valid_bearer_credential_form(credential);
  return false;  // no offering that passed its checks has another mode
}

// The expiry of claims issued at `issued_at`, unless it would pass the
// signed 64-bit range.
Result<std::int64_t> expiry_after(std::int64_t issued_at) {
  if (issued_at > std::numeric_limits<std::int64_t>::max() - ENVELOPE_LIFETIME_SECS) {
    return Error::of(kEnvelopeExpiryMessage);
  }
  return issued_at + ENVELOPE_LIFETIME_SECS;
}

// Whether every number of the value has a JSON text: NaN and the
// infinities have none.
bool finite_numbers(const JsonValue& value) {
  std::vector<const JsonValue*> pending{&value};
  while (!pending.empty()) {
    const JsonValue* v = pending.back();
    pending.pop_back();
    if (v->kind() == JsonValue::Kind::floating && !std::isfinite(v->as_floating())) return false;
    if (v->is_array()) {
      for (const JsonValue& item : v->items()) pending.push_back(&item);
    } else if (v->is_object()) {
      for (const JsonValue::Member& m : v->members()) pending.push_back(&m.value);
    }
  }
  return true;
}

// Steps shared by both sealers once the claims text is written: the key
// check, the seal with the kid as additional data, the text and its budget.
Result<SecretString> seal_claims_text(const EnvelopeKey& key, const SecretString& plaintext,
                                      const SealMessages& messages) {
  std::string aad;
  aad.reserve(ENVELOPE_AAD_PREFIX.size() + key.kid.size());
  aad.append(ENVELOPE_AAD_PREFIX);
  aad.append(key.kid);
  auto raw_key = validate_envelope_key(key);
  if (!raw_key) return raw_key.error();
  auto sealed = hpke_seal_base(*raw_key, plaintext.view(), aad);
  if (!sealed) return Error::of(messages.seal);

  const std::string enc = base64url_encode(sealed->enc);
  const std::string ciphertext = base64url_encode(sealed->ciphertext);
  SecretString text;
  text.reserve(ENVELOPE_PREFIX.size() + key.kid.size() + enc.size() + ciphertext.size() + 2);
  text.append(ENVELOPE_PREFIX);
  text.append(key.kid);
  text.append(".");
  text.append(enc);
  text.append(".");
  text.append(ciphertext);
  if (text.size() > ENVELOPE_HEADER_LIMIT) return Error::of(messages.budget);
  return {boost::system::in_place_value, std::move(text)};
}

// The provider claims in their declared order.
SecretString provider_claims_text(const Session& session, HostedProvider provider,
                                  std::string_view api_key, std::int64_t issued_at,
                                  std::int64_t expires_at) {
  SecretString text;
  JsonWriter w(text, JsonWriter::Style::compact);
  w.begin_object();
  w.key("v");
  w.i64_value(kProviderClaimsVersion);
  w.key("aud");
  w.string_value(session.envelope_audience);
  w.key("sub");
  w.string_value(session.tenant_id);
  w.key("token_sha256");
  w.string_value(session.token_sha256);
  w.key("provider");
  w.string_value(hosted_provider_name(provider));
  w.key("iat");
  w.i64_value(issued_at);
  w.key("exp");
  w.i64_value(expires_at);
  w.key("api_key");
  w.string_value(api_key);
  w.end_object();
  return text;
}

}  // namespace

Result<std::string> validate_envelope_key(const EnvelopeKey& key) {
  if (key.suite != ENVELOPE_SUITE) return Error::of(kEnvelopeSuiteMessage);
  // The decoder takes canonical text only, so what decodes is already the
  // one encoding of its bytes.
  auto raw = base64url_decode(key.public_key);
  if (!raw) return Error::of(kEnvelopePublicKeyMessage);
  // The whole kid against the digest's first 32 digits: a shorter or
  // longer kid differs too.
  if (raw->size() != hpke::kKeySize || sha256_hex(*raw).compare(0, kKidSize, key.kid) != 0) {
    return Error::of(kEnvelopeKeyIdentityMessage);
  }
  return raw;
}

Result<hpke::Sealed> hpke_seal_base(std::string_view public_key, std::string_view plaintext,
                                    std::string_view aad) {
  auto sealed = hpke::seal_base(public_key, ENVELOPE_INFO, aad, plaintext);
  if (!sealed) return Error{};
  return sealed;
}

Result<SecretString> seal_envelope_claims(const EnvelopeKey& key, const JsonValue& claims) {
  SecretString plaintext;
  JsonWriter writer(plaintext, JsonWriter::Style::compact);
  writer.value(claims);
  // Escapes are ASCII and every other byte is copied, so the text is UTF-8
  // exactly when every string of the value is.
  if (!finite_numbers(claims) || !is_utf8(plaintext.view())) {
    return Error::of(kEnvelopeEncodeMessage);
  }
  return seal_claims_text(key, plaintext, kClaimsSealMessages);
}

Result<SecretString> seal_provider_envelope(const Session& session, HostedProvider provider,
                                            std::string_view api_key, std::int64_t issued_at) {
  if (!valid_provider_key_form(api_key)) return Error::of(kProviderKeyFormMessage);
  const std::int64_t latest =
      session.server_time > std::numeric_limits<std::int64_t>::max() - kIssueWindowSecs
          ? std::numeric_limits<std::int64_t>::max()
          : session.server_time + kIssueWindowSecs;
  if (issued_at < session.server_time || issued_at > latest ||
      session.envelope_max_age_seconds != static_cast<std::uint64_t>(ENVELOPE_LIFETIME_SECS)) {
    return Error::of(kEnvelopeRefreshSessionMessage);
  }
  auto expires_at = expiry_after(issued_at);
  if (!expires_at) return expires_at.error();
  const SecretString plaintext =
      provider_claims_text(session, provider, api_key, issued_at, *expires_at);
  if (!is_utf8(plaintext.view())) return Error::of(kProviderEnvelopeEncodeMessage);
  return seal_claims_text(session.envelope_key, plaintext, kProviderSealMessages);
}

Result<SecretString> seal_community_request_envelope(const community::Session& session,
                                                     std::string_view credential,
                                                     std::string_view method, std::string_view path,
                                                     std::string_view body,
                                                     std::string_view nonce) {
  if (!valid_nonce(nonce)) return Error::of(kRequestContextMessage);
  const community::Selection& offering = session.community;
  if (!credential_suits(offering.auth_mode, credential)) {
    return Error::of(kCommunityCredentialMessage);
  }
  auto expires_at = expiry_after(session.server_time);
  if (!expires_at) return expires_at.error();

  // A map: written in byte order of its keys. Its texts, the credential's
  // copy among them, are wiped when the map is released.
  JsonValue claims = JsonValue::empty_object();
  claims.set("api_key", JsonValue::string(credential));
  claims.set("aud", JsonValue::string(session.envelope_audience));
  claims.set("body_sha256", JsonValue::string(sha256_hex(body)));
  claims.set("connection_id", JsonValue::string(session.connection_id));
  claims.set("destination", JsonValue::string(offering.base_url));
  claims.set("exp", JsonValue::integer(*expires_at));
  claims.set("iat", JsonValue::integer(session.server_time));
  claims.set("material_revision_id", JsonValue::string(offering.material_revision_id));
  claims.set("method", JsonValue::string(method));
  claims.set("nonce", JsonValue::string(nonce));
  claims.set("offering_id", JsonValue::string(offering.offering_id));
  claims.set("path", JsonValue::string(path));
  claims.set("provider_id", JsonValue::string(offering.provider_id));
  claims.set("sub", JsonValue::string(session.tenant_id));
  claims.set("token_sha256", JsonValue::string(session.token_sha256));
  claims.set("v", JsonValue::integer(kCommunityClaimsVersion));
  return seal_envelope_claims(session.envelope_key, claims);
}

std::optional<SecretString> insert_provider_envelope_header(
    std::vector<http::ClientHeader>& headers, SecretString value) {
  std::optional<SecretString> replaced;
  std::erase_if(headers, [&](http::ClientHeader& header) {
    if (!iequals(header.name, ENVELOPE_HEADER)) return false;
    if (!replaced) replaced = std::move(header.value);
    return true;
  });
  headers.push_back({std::string(ENVELOPE_HEADER), std::move(value), true});
  return replaced;
}

Result<void> check_account_session(const Session& session, std::string_view credential) {
  const auto id_fits = [](const std::string& id) {
    return !id.empty() && id.size() <= kMaxSessionIdBytes;
  };
  // The built-in service, also under the loopback test gateway.
  const std::string audience = std::string(SERVICE_BASE_URL).append(kEnvelopeAudienceSuffix);
  if (!id_fits(session.tenant_id) || !id_fits(session.connection_id) || session.server_time < 0 ||
      session.envelope_audience != audience ||
      session.envelope_max_age_seconds != static_cast<std::uint64_t>(ENVELOPE_LIFETIME_SECS) ||
      session.token_sha256 != sha256_hex(credential)) {
    return Error::of(kSessionBindingMessage);
  }
  auto raw_key = validate_envelope_key(session.envelope_key);
  if (!raw_key) return raw_key.error();
  return {};
}

}  // namespace vlq
