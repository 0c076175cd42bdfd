/*
 * Reads community connection documents through a form of six required fields, and decides whether
 * a document, and later a fetched session, may be used. validate_community_document checks the
 * offering first, then the document's fixed values and gateway, then the token's shape.
 * check_community_session_binding ties a fetched session to the approved selection and to the hash
 * of the token that fetched it.
 */
#include "records/community_document.hpp"

#include "base/constants.hpp"
#include "base/crypto.hpp"
#include "records/record_form.hpp"

namespace vlq {

namespace {

using community::Document;

constexpr FieldSpec kDocumentFields[] = {
    required_field<&Document::format>("format"),
    required_field<&Document::version>("version"),
    required_field<&Document::community>("community"),
    required_field<&Document::gateway>("gateway"),
    required_field<&Document::processing_consent_revision>("processing_consent_revision"),
    required_field<&Document::private_bootstrap>("private_bootstrap"),
};
constexpr RecordForm kDocumentForm{"Document", kDocumentFields};

constexpr std::size_t kMinTokenBytes = 32;
constexpr std::size_t kMaxTokenBytes = 256;

// Accepts 32 to 256 bytes that start with the token prefix and contain only printable ASCII
// without the space (0x21 to 0x7E); for example, "vc_" plus 29 such bytes is the shortest that
// passes.
bool valid_community_token(std::string_view token) {
  if (token.size() < kMinTokenBytes || token.size() > kMaxTokenBytes) return false;
  if (!token.starts_with(COMMUNITY_TOKEN_PREFIX)) return false;
  for (char ch : token) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

bool read_field(JsonSource& s, community::Document& out) {
  return read_record(s, kDocumentForm, &out);
}

std::string community_audience() {
  // The audience is the service origin followed by the fixed path; both the document's gateway and
  // the session's envelope must equal it exactly.
  std::string audience(SERVICE_BASE_URL);
  audience += "/connect/community";
  return audience;
}

Result<void> validate_community_document(const community::Document& doc) {
  // The offering rules run first, so their more specific messages win over the general document
  // message.
  if (auto r = validate_community_offering(doc.community); !r) return r;
  const Gateway& gw = doc.gateway;
  // Every fixed-value or gateway mismatch shares one message; the gateway's connection_id must be
  // present and must equal the offering's own.
  if (doc.format != COMMUNITY_DOCUMENT_FORMAT || doc.version != COMMUNITY_DOCUMENT_VERSION ||
      doc.processing_consent_revision != COMMUNITY_CONSENT_REVISION || !doc.private_bootstrap ||
      gw.origin != SERVICE_BASE_URL || gw.audience != community_audience() || !gw.connection_id ||
      *gw.connection_id != doc.community.connection_id) {
    return Error::of(kCommunityDocumentMessage);
  }
  // A missing token gets its own message, separate from a malformed one.
  if (!gw.access_token) return Error::of(kCommunityTokenMissingMessage);
  if (!valid_community_token(gw.access_token->view()))
    return Error::of(kCommunityTokenInvalidMessage);
  return {};
}

Result<void> check_community_session_binding(const community::Session& session,
                                             std::string_view token,
                                             const community::Selection& expected) {
  if (auto r = validate_community_offering(session.community); !r) return r;
  // The session must carry the approved offering, tenant and connection, the SHA-256 hex of the
  // token used, the expected envelope audience and maximum age, and a non-negative server time.
  if (!same_community_offering(expected, session.community) ||
      session.tenant_id != expected.tenant || session.connection_id != expected.connection_id ||
      session.token_sha256 != sha256_hex(token) ||
      session.envelope_audience != community_audience() ||
      session.envelope_max_age_seconds != COMMUNITY_ENVELOPE_MAX_AGE_SECONDS ||
      session.server_time < 0) {
    return Error::of(kCommunityChangedMessage);
  }
  return {};
}

}  // namespace vlq
