/*
 * Every constant is an inline constexpr string_view over a literal, so all test files that include
 * this header share one definition, none needs initialising at run time, and each view's size
 * leaves out the literal's terminating null. Tests expect the program's responses to equal these
 * bytes exactly. Nothing here is derived from the program's own constants, so editing either copy
 * alone makes a comparison fail instead of passing unnoticed.
 */
#pragma once
// The fixed texts of the hosted and community roads, copied here rather
// than shared with the code, so that a changed byte in either place shows:
// the messages the program answers, and the texts the program and the
// hosted service agree on (the fake service and the envelope recipient
// use these copies, never the program's). The names are the program's.

#include <string_view>

namespace vlq::test::fixed {

// The setup API's body rejections.
inline constexpr std::string_view kInvalidLocalJsonRequest =
    "Invalid local JSON request; secret values are never echoed";
// The backticks are ordinary characters of the expected text, so a response must contain them
// exactly as written.
inline constexpr std::string_view kExpectedJsonContentType =
    "Expected request with `Content-Type: application/json`";
// Differs from kJsonDataFailure by the stage it names, parsing versus deserializing, so a test can
// tell a body that is not JSON from JSON of the wrong shape.
inline constexpr std::string_view kJsonSyntaxFailure = "Failed to parse the request body as JSON";
inline constexpr std::string_view kJsonDataFailure =
    "Failed to deserialize the JSON body into the target type";

// Consent revisions and the envelope's protocol texts, which the fake hosted
// service and the envelope recipient use.
inline constexpr std::string_view HOSTED_CONSENT_REVISION = "2026-10-26-transient-v1";
// Differs from the hosted revision, so the two roads' consent texts cannot be confused in a
// comparison.
inline constexpr std::string_view COMMUNITY_CONSENT_REVISION = "2026-11-02-community-v1";
inline constexpr std::string_view ENVELOPE_SUITE = "HPKE-v1-X25519-HKDF-SHA256-AES256GCM";
inline constexpr std::string_view ENVELOPE_INFO = "vlq-provider-envelope-v1";
// The trailing colon belongs to the prefix, so text appended to it follows with no separator
// added.
inline constexpr std::string_view ENVELOPE_AAD_PREFIX = "vlq-provider-key-v1:";
// Likewise the trailing dot is part of the prefix, not of what follows it.
inline constexpr std::string_view ENVELOPE_PREFIX = "vlq1.";

// The account-session and model-profile exchanges.
inline constexpr std::string_view kSessionUnreachableMessage =
    "Cannot reach the VLQ account session; no inference was attempted";
// Adjacent literals are joined at compile time with nothing inserted between them, so the space
// that ends the first piece is what separates its last word from the next piece's first.
inline constexpr std::string_view kSessionRejectedMessage =
    "VLQ account session was rejected; check consent, token revocation and account status. VLQ "
    "routing is free; no subscription is required";
inline constexpr std::string_view kSessionTooLargeMessage =
    "VLQ session response exceeds its fixed limit";
inline constexpr std::string_view kSessionInterruptedMessage =
    "VLQ session response was interrupted";
inline constexpr std::string_view kSessionContractMessage =
    "VLQ session response does not match the connector contract";
inline constexpr std::string_view kSessionCheckFailedMessage =
    "VLQ session account or encryption binding is invalid";
// Joined the same way, with the separating space carried at the end of the first piece.
inline constexpr std::string_view kProfileMessage =
    "Cannot refresh this model's current VLQ profile. Retry export when the gateway is reachable; "
    "reimport the connection if its model or contract changed";

// The session and envelope cache.
inline constexpr std::string_view kProviderKeyUnavailableMessage =
    "The selected provider credential is unavailable in the OS vault; no fallback was used";
// Unlike kEnvelopeSealMessage and kProviderEnvelopeSealMessage, this one says "a fresh", so the
// three seal failures stay distinguishable.
inline constexpr std::string_view kEnvelopeSealFailedMessage =
    "Cannot seal a fresh provider credential envelope";

// Envelopes and their claims.
inline constexpr std::string_view kEnvelopeSuiteMessage =
    "Unsupported VLQ credential-encryption suite";
inline constexpr std::string_view kEnvelopePublicKeyMessage = "Invalid VLQ envelope public key";
inline constexpr std::string_view kEnvelopeKeyIdentityMessage =
    "VLQ envelope key identity or canonical encoding is invalid";
inline constexpr std::string_view kSessionBindingMessage =
    "VLQ session does not match this account, audience or credential lifetime";
inline constexpr std::string_view kEnvelopeRefreshSessionMessage =
    "Refresh the VLQ session before issuing a provider envelope";
inline constexpr std::string_view kEnvelopeExpiryMessage = "Invalid envelope expiry";
inline constexpr std::string_view kEnvelopeEncodeMessage = "Cannot encode credential envelope";
inline constexpr std::string_view kEnvelopeSealMessage = "Cannot seal credential envelope";
// Says "header budget", while kProviderEnvelopeLimitMessage says "fixed header limit"; comparisons
// treat these as separate failures.
inline constexpr std::string_view kEnvelopeBudgetMessage =
    "Credential envelope exceeds header budget";
inline constexpr std::string_view kProviderEnvelopeSealMessage =
    "Cannot seal provider credential envelope";
inline constexpr std::string_view kProviderEnvelopeLimitMessage =
    "Provider envelope exceeds the fixed header limit";
inline constexpr std::string_view kRequestContextMessage = "Invalid request context";
inline constexpr std::string_view kCommunityCredentialMessage =
    "Credential does not match community endpoint";

// The community session exchange.
inline constexpr std::string_view kCommunitySessionUnreachableMessage =
    "Cannot refresh community connection; no request was sent to the provider";
// The community exchange's too-large and interrupted texts are shorter than the hosted session's
// (kSessionTooLargeMessage, kSessionInterruptedMessage), so a test can tell which road produced a
// failure.
inline constexpr std::string_view kCommunityMetadataTooLargeMessage = "VLQ metadata exceeds limit";
inline constexpr std::string_view kCommunityInterruptedMessage = "VLQ response interrupted";
inline constexpr std::string_view kCommunityMetadataNotJsonMessage =
    "VLQ metadata is not valid JSON";
inline constexpr std::string_view kCommunityDeclinedMessage =
    "VLQ declined the community operation";
inline constexpr std::string_view kCommunitySessionInvalidMessage =
    "Invalid community session response";

// Community offerings and documents.
inline constexpr std::string_view kCommunityIdentityMessage = "Invalid community contract identity";
inline constexpr std::string_view kCommunityDestinationMessage = "Invalid community destination";
inline constexpr std::string_view kCommunityUnsupportedMessage =
    "Unsupported community destination, authentication or profile";
inline constexpr std::string_view kCommunityProviderNameMessage = "Invalid provider name";
inline constexpr std::string_view kCommunityChangedMessage =
    "Community connection changed; review and import a new connection before sending content";
inline constexpr std::string_view kCommunityDocumentMessage =
    "Import a current exact-offering VLQ community connection";
inline constexpr std::string_view kCommunityTokenMissingMessage =
    "Private community connection token missing";
inline constexpr std::string_view kCommunityTokenInvalidMessage = "Invalid private community token";

// Managed connection documents and credential forms.
inline constexpr std::string_view kAccountCredentialMessage =
    "Use the private VLQ connection credential issued after accepting hosted processing";
// The space ending the first piece separates "not" from "upgraded" once the literals are joined.
inline constexpr std::string_view kImportVersionMessage =
    "Import a current version3 managed VLQ connection document; earlier local-router files are not "
    "upgraded silently";
inline constexpr std::string_view kImportPrivateMessage =
    "Private connection document is missing its VLQ account credential or connection identity";
// The hex escape sits in its own literal because a hex escape absorbs every following hex digit;
// without the break, the 4096 after it would be read as part of the escape.
inline constexpr std::string_view kProviderKeyFormMessage =
    "Provider credential must be16\xE2\x80\x93"
    "4096 printable ASCII characters without whitespace";

// The hosted setup routes.
inline constexpr std::string_view kConsentRequiredMessage =
    "Explicitly accept the current temporary VLQ credential/content processing before connecting";
inline constexpr std::string_view kConnectionIdentityMessage =
    "Private connection identity does not match the authenticated VLQ session";
// Its first piece ends in a space, which the compile-time join keeps between "or" and "choose".
inline constexpr std::string_view kRevocationUnconfirmedMessage =
    "VLQ revocation could not be confirmed. The local account credential was retained; retry or "
    "choose explicitly local-only forgetting";
inline constexpr std::string_view kRevocationRefusedMessage =
    "VLQ did not confirm revocation. The local account credential was retained";
inline constexpr std::string_view kNoHostedSelectionExportMessage =
    "Import a connection before exporting client settings";
// Ends with a period, unlike most texts here; the period and the trailing spaces of the joined
// pieces are part of what is compared.
inline constexpr std::string_view kProfileRefreshedNote =
    "Model metadata was refreshed from VLQ for this export. The selected provider, model, client "
    "and mode are unchanged; imported preview metadata is a snapshot.";

// The community setup routes and their store changes.
inline constexpr std::string_view kApproveCommunityMessage =
    "Review and approve this exact community destination and data policy";
inline constexpr std::string_view kConnectionNotFoundMessage = "Connection not found";
inline constexpr std::string_view kCommunityRevocationUnconfirmedMessage =
    "Revocation could not be confirmed; local credentials retained";
inline constexpr std::string_view kCommunityRevocationRefusedMessage =
    "VLQ did not confirm revocation; local credentials retained";
inline constexpr std::string_view kCommunityVaultStatusFailedMessage =
    "Community OS-vault status check failed";
inline constexpr std::string_view kBearerCredentialFormMessage =
    "Use a nonempty printable bearer credential";
inline constexpr std::string_view kImportCommunityFirstMessage =
    "Import this community connection first";
inline constexpr std::string_view kNoCredentialRequiredMessage =
    "This endpoint does not require a credential";
inline constexpr std::string_view kCommunityVaultWriteFailedMessage = "OS vault write failed";
inline constexpr std::string_view kCommunityCleanupFailedMessage =
    "Replaced community credential cleanup failed";
// Says "references" in the plural, while kCredentialRemovalFailedMessage says "reference"; that
// one letter keeps the community and settings removal failures apart.
inline constexpr std::string_view kCommunityRemovalFailedMessage =
    "OS credential removal failed; references retained for retry";
// Parallel to kAccountChangedWhileDisconnectingMessage, differing in the credential named and the
// action under way, so each road's save-during-removal has its own expected text.
inline constexpr std::string_view kCommunityReimportedWhileRemovingMessage =
    "A different community connection was saved while removing; it was not removed";

// Settings and credential changes.
inline constexpr std::string_view kCredentialMissingMessage =
    "OS credential is missing; no credential fallback";
// Shares its opening with kSettingsChangedBeforeRemovalMessage; only the endings, saving versus
// removing credentials, differ, so a test must compare the whole text to tell them apart.
inline constexpr std::string_view kSettingsChangedMessage =
    "Connector settings changed outside this process; restart before saving";
inline constexpr std::string_view kSettingsEncodeMessage =
    "Cannot encode public connector settings";
// Its first clause states that the new credential was saved, so this text reports a partial
// success.
inline constexpr std::string_view kOldCredentialWarning =
    "New credential saved; old owned credential could not be removed from the OS vault";
inline constexpr std::string_view kAccountChangedWhileDisconnectingMessage =
    "A different account credential was saved while disconnecting; it was not removed";
inline constexpr std::string_view kSettingsChangedBeforeRemovalMessage =
    "Settings changed outside this process; restart before removing credentials";
inline constexpr std::string_view kCredentialRemovalFailedMessage =
    "OS credential removal failed; reference retained for retry";

}  // namespace vlq::test::fixed
