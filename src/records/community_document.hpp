#pragma once
// community::Document: the community connection document for one offering,
// read from setup-API bodies only (key-path entry point), never written.
// The rules that decide whether a document, and later a freshly fetched
// community session, may be used.

#include "base/result.hpp"
#include "records/community_selection.hpp"
#include "records/import_document.hpp"
#include "records/session.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vlq {

namespace community {

struct Document {
  std::string format;
  std::uint8_t version = 0;
  Selection community;
  Gateway gateway;  // its access_token is the private community token
  std::string processing_consent_revision;
  bool private_bootstrap = false;
};

}  // namespace community

bool read_field(JsonSource& s, community::Document& out);

inline constexpr std::string_view COMMUNITY_DOCUMENT_FORMAT = "vlq-community-connection";
inline constexpr std::uint8_t COMMUNITY_DOCUMENT_VERSION = 4;
inline constexpr std::uint64_t COMMUNITY_ENVELOPE_MAX_AGE_SECONDS = 300;

inline constexpr std::string_view kCommunityDocumentMessage =
    "Import a current exact-offering VLQ community connection";
inline constexpr std::string_view kCommunityTokenMissingMessage =
    "Private community connection token missing";
inline constexpr std::string_view kCommunityTokenInvalidMessage = "Invalid private community token";
inline constexpr std::string_view kCommunityChangedMessage =
    "Community connection changed; review and import a new connection before sending content";

// The service's community audience: SERVICE_BASE_URL + "/connect/community".
std::string community_audience();

Result<void> validate_community_document(const community::Document& doc);
// Whether a freshly fetched session belongs to the approved offering, to
// the token that fetched it and to this connector's hosted gateway.
Result<void> check_community_session_binding(const community::Session& session,
                                             std::string_view token,
                                             const community::Selection& expected);

}  // namespace vlq
