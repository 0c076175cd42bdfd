/*
 * Reads a managed connection document and decides whether it may be used. Three field tables bind
 * each record member to its JSON key for read_record, and the read_field overloads and
 * import_document_from_value go through them. validate_import_document then compares the read
 * document with fixed expectations in this order: format and version, gateway and consent
 * revision, private credentials, provider destination, and model. It returns on the first mismatch
 * with that check's message, and on success builds the hosted Selection.
 */
#include "records/import_document.hpp"

#include "base/constants.hpp"
#include "records/record_form.hpp"

namespace vlq {

namespace {

// The last three entries bind std::optional members, and validate_import_document compares each
// one only when it is present.
constexpr FieldSpec kProviderFields[] = {
    required_field<&ImportProvider::id>("id"),
    required_field<&ImportProvider::name>("name"),
    required_field<&ImportProvider::adapter>("adapter"),
    required_field<&ImportProvider::base_url>("base_url"),
    required_field<&ImportProvider::protocol>("protocol"),
    required_field<&ImportProvider::auth_mode>("auth_mode"),
    optional_defaulted_field<&ImportProvider::models_path>("models_path"),
    optional_defaulted_field<&ImportProvider::output_token_field>("output_token_field"),
    optional_defaulted_field<&ImportProvider::chat_dialect>("chat_dialect"),
};
constexpr RecordForm kProviderForm{"ImportProvider", kProviderFields};

constexpr FieldSpec kGatewayFields[] = {
    required_field<&Gateway::origin>("origin"),
    required_field<&Gateway::audience>("audience"),
    optional_defaulted_field<&Gateway::access_token>("access_token"),
    optional_defaulted_field<&Gateway::connection_id>("connection_id"),
};
constexpr RecordForm kGatewayForm{"Gateway", kGatewayFields};

// The default given to defaulted_field for the mode member.
ClientMode default_mode() {
  return ClientMode::agent;
}

constexpr FieldSpec kDocumentFields[] = {
    required_field<&ImportDocument::format>("format"),
    required_field<&ImportDocument::version>("version"),
    required_field<&ImportDocument::provider>("provider"),
    required_field<&ImportDocument::model>("model"),
    required_field<&ImportDocument::client>("client"),
    defaulted_field<&ImportDocument::mode, &default_mode>("mode"),
    required_field<&ImportDocument::gateway>("gateway"),
    required_field<&ImportDocument::processing_consent_revision>("processing_consent_revision"),
    defaulted_field<&ImportDocument::private_bootstrap, &empty_default<bool>>("private_bootstrap"),
};
constexpr RecordForm kDocumentForm{"ImportDocument", kDocumentFields};

// Bounds, in bytes, for the provider's display name and for the private account credential.
constexpr std::size_t kMaxProviderNameBytes = 200;
constexpr std::size_t kMinAccountCredentialBytes = 16;
constexpr std::size_t kMaxAccountCredentialBytes = 4096;

struct ProviderDestination {
  std::string_view adapter;
  std::string_view output_token_field;
  std::string_view chat_dialect;
};

// The adapter, output-token field and chat dialect fixed for each provider; any value other than
// nvidia gets the Cerebras set.
ProviderDestination destination_of(HostedProvider p) {
  return p == HostedProvider::nvidia
             ? ProviderDestination{"nvidia", "max_tokens", "standard"}
             : ProviderDestination{"compatible", "max_completion_tokens", "cerebras"};
}

// Drops every trailing slash, so ".../v1//" becomes ".../v1" and "/" becomes empty.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

bool read_field(JsonSource& s, ImportProvider& out) {
  return read_record(s, kProviderForm, &out);
}
bool read_field(JsonSource& s, Gateway& out) {
  return read_record(s, kGatewayForm, &out);
}
bool read_field(JsonSource& s, ImportDocument& out) {
  return read_record(s, kDocumentForm, &out);
}

Result<ImportDocument, ReadError> import_document_from_value(JsonValue&& value) {
  return read_json_value<ImportDocument>(std::move(value));
}

std::string hosted_provider_v1_url(HostedProvider provider) {
  std::string url(provider == HostedProvider::nvidia ? NVIDIA_API_ORIGIN : CEREBRAS_API_ORIGIN);
  url += "/v1";
  return url;
}

bool is_unexpected_models_path(std::string_view path) {
  return path != "/models" && path != "models";
}

// The credential must be 16 to 4096 bytes, start with ACCOUNT_CREDENTIAL_PREFIX and hold only
// bytes 0x21 to 0x7E; the loop stops at the first bad byte, and every failure gives the same
// message.
Result<void> validate_account_credential(std::string_view credential) {
  bool ok = credential.size() >= kMinAccountCredentialBytes &&
            credential.size() <= kMaxAccountCredentialBytes &&
            credential.starts_with(ACCOUNT_CREDENTIAL_PREFIX);
  for (std::size_t i = 0; ok && i < credential.size(); ++i) {
    const auto c = static_cast<unsigned char>(credential[i]);
    ok = c >= 0x21 && c <= 0x7E;
  }
  if (!ok) return Error::of(kAccountCredentialMessage);
  return {};
}

Result<Selection> validate_import_document(const ImportDocument& doc) {
  // Format and version come first, so an older document gets the version message rather than the
  // message of some later field.
  if (doc.format != MANAGED_DOCUMENT_FORMAT || doc.version != MANAGED_DOCUMENT_VERSION) {
    return Error::of(kImportVersionMessage);
  }
  const Gateway& gw = doc.gateway;
  // The expected audience is the service base URL with "/connect" appended.
  std::string audience(SERVICE_BASE_URL);
  audience += "/connect";
  if (gw.origin != SERVICE_BASE_URL || gw.audience != audience ||
      doc.processing_consent_revision != HOSTED_CONSENT_REVISION) {
    return Error::of(kImportGatewayMessage);
  }
  const bool has_token = gw.access_token.has_value();
  const bool has_connection = gw.connection_id.has_value();
  // A private bootstrap needs both the access token and the connection id, and any other document
  // must have neither. For example, private_bootstrap false with only connection_id set is
  // refused, and so is true with only the token.
  if (doc.private_bootstrap ? !(has_token && has_connection) : (has_token || has_connection)) {
    return Error::of(kImportPrivateMessage);
  }
  // The token's form is checked only when it is present, which after the previous step means only
  // for private documents.
  if (has_token) {
    if (auto r = validate_account_credential(gw.access_token->view()); !r) return r.error();
  }
  const ImportProvider& p = doc.provider;
  const ProviderDestination fixed = destination_of(p.id);
  // The name must be 1 to 200 bytes. The base URL, with trailing slashes dropped, must equal the
  // provider's own origin plus "/v1". Adapter, protocol and auth mode must match fixed values.
  if (p.name.empty() || p.name.size() > kMaxProviderNameBytes ||
      without_trailing_slashes(p.base_url) != hosted_provider_v1_url(p.id) ||
      p.adapter != fixed.adapter || p.protocol != "chat_completions" || p.auth_mode != "bearer") {
    return Error::of(kImportDestinationMessage);
  }
  // Each optional provider field is compared with the fixed destination only when it is present.
  if (p.models_path && is_unexpected_models_path(*p.models_path))
    return Error::of(kImportModelsPathMessage);
  if (p.output_token_field && *p.output_token_field != fixed.output_token_field) {
    return Error::of(kImportOutputFieldMessage);
  }
  if (p.chat_dialect && *p.chat_dialect != fixed.chat_dialect)
    return Error::of(kImportDialectMessage);
  // The model is checked last, and its own error is returned unchanged.
  if (auto r = validate_model(doc.model); !r) return r.error();
  // The Selection takes the provider id, clone_model's copy of the model, and the document's
  // client and mode.
  return Selection{p.id, clone_model(doc.model), doc.client, doc.mode};
}

}  // namespace vlq
