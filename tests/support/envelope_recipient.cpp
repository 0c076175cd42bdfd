/*
 * Test-side recipient of sealed envelopes: it makes a fresh key pair per instance, derives the
 * envelope key it publishes from that pair's public key, and opens envelopes sealed to that key,
 * checking each step with its own error text. The session builders put such a key into otherwise
 * fixed account and community sessions.
 */
#include "support/envelope_recipient.hpp"

#include "base/build_info.hpp"
#include "base/constants.hpp"
#include "base/crypto.hpp"
#include "support/fixed_texts.hpp"

#include <cstdlib>
#include <vector>

namespace vlq::test {
namespace {

// A test cannot go on without a key pair, so a failed generation aborts the program.
hpke::KeyPair fresh_pair() {
  auto pair = hpke::generate_key_pair();
  if (!pair) std::abort();
  return std::move(*pair);
}

// Always yields at least one part: "a..b" gives "a", "", "b", and text with no dot gives itself;
// when dot is npos, substr clamps to the end.
std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

// The kid is the first 32 hex characters of the public key's SHA-256 digest, so equal keys always
// get equal kids.
EnvelopeKey envelope_key_for(std::string_view raw_public_key) {
  return {sha256_hex(raw_public_key).substr(0, 32), std::string(fixed::ENVELOPE_SUITE),
          base64url_encode(raw_public_key)};
}

// key_ is built from pair_.public_key, so it relies on pair_ being initialized first.
EnvelopeRecipient::EnvelopeRecipient()
    : pair_(fresh_pair()), key_(envelope_key_for(pair_.public_key)) {}

// Expects "vlq1.<kid>.<enc>.<ciphertext>"; the AAD is the prefix plus the kid, so an envelope
// opens only under the kid it was sealed for.
Result<std::string> EnvelopeRecipient::open(std::string_view envelope) const {
  const std::vector<std::string_view> parts = split_on_dots(envelope);
  if (parts.size() != 4 || parts[0] != "vlq1") return Error::of("not four dotted parts after vlq1");
  if (parts[1] != key_.kid) return Error::of("sealed to another kid");
  auto enc = base64url_decode(parts[2]);
  auto ciphertext = base64url_decode(parts[3]);
  if (!enc || !ciphertext) return Error::of("enc or ciphertext is not canonical base64url");
  if (enc->size() != hpke::kKeySize) return Error::of("enc is not 32 bytes");
  const std::string aad = std::string(fixed::ENVELOPE_AAD_PREFIX) + key_.kid;
  auto opened = hpke::open_base(*enc, pair_.private_key, fixed::ENVELOPE_INFO, aad, *ciphertext);
  if (!opened) return Error::of("does not open: " + opened.error().message);
  return std::string(opened->view());
}

// token_sha256 is the digest of the given credential; every other field is fixed.
Session account_session(const EnvelopeKey& key, std::string_view credential) {
  Session s;
  s.tenant_id = "tenant-1";
  s.connection_id = "connection-1";
  s.token_sha256 = sha256_hex(credential);
  s.server_time = 1700000000;
  s.envelope_audience = std::string(SERVICE_BASE_URL) + "/connect";
  s.envelope_max_age_seconds = 300;
  s.envelope_key = key;
  return s;
}

// Only the envelope key and auth_mode vary between calls.
community::Session community_session(const EnvelopeKey& key, std::string_view auth_mode) {
  community::Session s;
  s.tenant_id = "tenant-1";
  s.connection_id = "community-connection-1";
  s.token_sha256 = sha256_hex("vc_community-token");
  s.server_time = 1700000000;
  s.envelope_audience = std::string(SERVICE_BASE_URL) + "/connect/community";
  s.envelope_max_age_seconds = 300;
  s.envelope_key = key;
  s.community.provider_id = "host-1";
  s.community.endpoint_id = "endpoint-1";
  s.community.offering_id = "offer-1";
  s.community.material_revision_id = "material-7";
  s.community.price_revision_id = "price-3";
  s.community.privacy_revision_id = "privacy-2";
  s.community.base_url = "https://host.example/v1";
  s.community.auth_mode = std::string(auth_mode);
  s.community.served_model_id = "served/model";
  s.community.profile = "vlq.chat.v1";
  s.community.provider_name = "Host";
  s.community.connection_id = "community-connection-1";
  s.community.tenant = "tenant-1";
  return s;
}

}  // namespace vlq::test
