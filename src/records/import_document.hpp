#pragma once
// The managed connection document a user imports for hosted use, with its
// provider description and the hosted service's gateway part (which the
// community connection document shares). Read only, never written; the
// gateway's access token is secret and wiped when released, also when a
// later member of the same document refuses the read.

#include "base/result.hpp"
#include "base/secret_string.hpp"
#include "records/enums.hpp"
#include "records/json_read.hpp"
#include "records/model.hpp"
#include "records/selection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlq {

struct ImportProvider {
  HostedProvider id = HostedProvider::nvidia;
  std::string name;
  std::string adapter;
  std::string base_url;
  std::string protocol;
  std::string auth_mode;
  std::optional<std::string> models_path;
  std::optional<std::string> output_token_field;
  std::optional<std::string> chat_dialect;
};

struct Gateway {
  std::string origin;
  std::string audience;
  std::optional<SecretString> access_token;
  std::optional<std::string> connection_id;
};

struct ImportDocument {
  std::string format;
  std::uint8_t version = 0;
  ImportProvider provider;
  Model model;
  ClientKind client = ClientKind::claude_code;
  ClientMode mode = ClientMode::agent;
  Gateway gateway;
  std::string processing_consent_revision;
  bool private_bootstrap = false;
};

bool read_field(JsonSource& s, ImportProvider& out);
bool read_field(JsonSource& s, Gateway& out);
bool read_field(JsonSource& s, ImportDocument& out);

// The parsed-value reader (the connection document of a model profile).
Result<ImportDocument, ReadError> import_document_from_value(JsonValue&& value);

inline constexpr std::string_view MANAGED_DOCUMENT_FORMAT = "vlq-managed-connection";
inline constexpr std::uint8_t MANAGED_DOCUMENT_VERSION = 3;

inline constexpr std::string_view kImportVersionMessage =
    "Import a current version3 managed VLQ connection document; earlier local-router files are not "
    "upgraded silently";
inline constexpr std::string_view kImportGatewayMessage =
    "Gateway destination or processing-consent revision does not match this connector";
inline constexpr std::string_view kImportPrivateMessage =
    "Private connection document is missing its VLQ account credential or connection identity";
inline constexpr std::string_view kImportDestinationMessage =
    "Imported provider destination does not match NVIDIA or Cerebras; caller-supplied destinations "
    "are not accepted";
inline constexpr std::string_view kImportModelsPathMessage = "Unexpected provider discovery path";
inline constexpr std::string_view kImportOutputFieldMessage =
    "Imported output-token field does not match the provider";
inline constexpr std::string_view kImportDialectMessage =
    "Imported chat dialect does not match the provider";
inline constexpr std::string_view kAccountCredentialMessage =
    "Use the private VLQ connection credential issued after accepting hosted processing";

// Whether the document may be used; gives the hosted Selection it stands for.
Result<Selection> validate_import_document(const ImportDocument& doc);
// The form of the private VLQ account credential.
Result<void> validate_account_credential(std::string_view credential);
// The provider's fixed API origin followed by "/v1".
std::string hosted_provider_v1_url(HostedProvider provider);
// False only for "/models" and "models".
bool is_unexpected_models_path(std::string_view path);

}  // namespace vlq
