#pragma once
// The credential envelope: a secret sealed with HPKE (base mode, X25519,
// HKDF-SHA256, AES-256-GCM) to the hosted service's envelope key, inside a
// compact JSON claims text that binds it to the session that announced the
// key. The text is "vlq1." kid "." enc "." ciphertext, both in unpadded
// base64url, at most ENVELOPE_HEADER_LIMIT bytes; it travels in the
// ENVELOPE_HEADER request header. The connector only seals: it holds no
// private key and never opens an envelope.
//
// Every claims text is written into wiping storage and wiped over its whole
// capacity on every path; so is the copy of the community credential. The
// caller keeps and wipes the secret it hands in. An envelope text is bearer
// material that carries the secret: it is returned in wiping storage too.
//
// Failures are values with the fixed messages below (status 0: each caller
// decides how to answer them); the first failing check decides. All of it is
// pure apart from the random source, and may run on any thread at once.

#include "base/hpke.hpp"
#include "base/result.hpp"
#include "base/secret_string.hpp"
#include "records/credential_form.hpp"
#include "records/enums.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlq {

class JsonValue;
struct EnvelopeKey;
struct Session;
namespace community {
struct Session;
}
namespace http {
struct ClientHeader;
}

// The service's envelope key.
inline constexpr std::string_view kEnvelopeSuiteMessage =
    "Unsupported VLQ credential-encryption suite";
inline constexpr std::string_view kEnvelopePublicKeyMessage = "Invalid VLQ envelope public key";
inline constexpr std::string_view kEnvelopeKeyIdentityMessage =
    "VLQ envelope key identity or canonical encoding is invalid";

// Sealing a claims value.
inline constexpr std::string_view kEnvelopeEncodeMessage = "Cannot encode credential envelope";
inline constexpr std::string_view kEnvelopeSealMessage = "Cannot seal credential envelope";
inline constexpr std::string_view kEnvelopeBudgetMessage =
    "Credential envelope exceeds header budget";

// Sealing a provider key (and kProviderKeyFormMessage).
inline constexpr std::string_view kEnvelopeRefreshSessionMessage =
    "Refresh the VLQ session before issuing a provider envelope";
inline constexpr std::string_view kEnvelopeExpiryMessage = "Invalid envelope expiry";
inline constexpr std::string_view kProviderEnvelopeEncodeMessage =
    "Cannot encode provider credential envelope";
inline constexpr std::string_view kProviderEnvelopeSealMessage =
    "Cannot seal provider credential envelope";
inline constexpr std::string_view kProviderEnvelopeLimitMessage =
    "Provider envelope exceeds the fixed header limit";

// Sealing a community request.
inline constexpr std::string_view kRequestContextMessage = "Invalid request context";
inline constexpr std::string_view kCommunityCredentialMessage =
    "Credential does not match community endpoint";

// The account session's check.
inline constexpr std::string_view kSessionBindingMessage =
    "VLQ session does not match this account, audience or credential lifetime";

// The 32 raw X25519 bytes of a key whose suite is ENVELOPE_SUITE, whose
// public key is their canonical unpadded base64url and whose kid is the
// first 32 lower-case hex digits of their SHA-256.
Result<std::string> validate_envelope_key(const EnvelopeKey& key);

// SetupBaseS with a fresh ephemeral key pair and ENVELOPE_INFO, then one
// Seal. The failure (a key that is not 32 bytes or of small order, a
// failing random source) carries no text: each caller has its own.
Result<hpke::Sealed> hpke_seal_base(std::string_view public_key, std::string_view plaintext,
                                    std::string_view aad);

// The envelope of a claims value, written as compact JSON (members in the
// order the value holds them). A value that cannot be written as JSON text
// (a string that is not UTF-8, a number that is not finite) is refused.
Result<SecretString> seal_envelope_claims(const EnvelopeKey& key, const JsonValue& claims);

// The envelope of a provider API key for the account session: version 1
// claims {"v","aud","sub","token_sha256","provider","iat","exp","api_key"}
// in that order. `issued_at` is on the service's clock and must lie within
// 60 seconds after the session's server_time.
Result<SecretString> seal_provider_envelope(const Session& session, HostedProvider provider,
                                            std::string_view api_key, std::int64_t issued_at);

// The envelope of one community request: version 2 claims, keys in byte
// order, binding the credential (empty when the offering's auth_mode is
// "none") to the method, the service path, the SHA-256 of the body, the
// nonce (32 to 128 of A-Z a-z 0-9 "_" "-") and the session's offering.
Result<SecretString> seal_community_request_envelope(const community::Session& session,
                                                     std::string_view credential,
                                                     std::string_view method, std::string_view path,
                                                     std::string_view body, std::string_view nonce);

// Sets ENVELOPE_HEADER (marked sensitive) to `value` in an outgoing
// request's headers, removing every earlier field of that name whatever
// its case; returns the first value removed.
std::optional<SecretString> insert_provider_envelope_header(
    std::vector<http::ClientHeader>& headers, SecretString value);

// Whether a fetched account session belongs to `credential` and may be
// sealed to: tenant and connection ids of 1 to 256 bytes, server_time not
// negative, the audience SERVICE_BASE_URL + "/connect" (never the routing
// base), a max age of ENVELOPE_LIFETIME_SECS, token_sha256 the lower-case
// hex digest of the credential (kSessionBindingMessage otherwise), then the
// envelope key (its own message).
Result<void> check_account_session(const Session& session, std::string_view credential);

}  // namespace vlq
