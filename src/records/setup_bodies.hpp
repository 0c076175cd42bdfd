#pragma once
// The JSON bodies of the setup API's state-changing routes, read strictly
// from the whole body text through the key-path entry point
// (read_json_text_tracked). Nothing but JSON types is checked here; secret
// fields are held in wiping storage.

#include "base/secret_string.hpp"
#include "records/community_document.hpp"
#include "records/enums.hpp"
#include "records/import_document.hpp"
#include "records/selection.hpp"

#include <optional>
#include <string>

namespace vlq {

// POST /api/import
struct ImportRequest {
  ImportDocument document;
  bool accepted_gateway_processing = false;
  std::string processing_consent_revision;
};

// POST /api/account
struct AccountSecret {
  SecretString secret;
  bool accepted_gateway_processing = false;
  std::string processing_consent_revision;
};

// POST /api/local: both fields optional; the array form holds one or two.
struct LocalConfig {
  std::optional<LocalSelection> selection;
  std::optional<SecretString> api_key;
};

// POST /api/account/disconnect
struct Disconnect {
  bool local_only = false;
};

// POST /api/provider-key/remove
struct RemoveProvider {
  HostedProvider provider = HostedProvider::nvidia;
};

// POST /api/provider-key
struct ProviderSecret {
  HostedProvider provider = HostedProvider::nvidia;
  SecretString secret;
};

namespace community {

// POST /api/community/import
struct Import {
  Document document;
  bool accepted = false;
};

// POST /api/community/export
struct Pick {
  std::string offering_id;
};

// POST /api/community/remove
struct Remove {
  std::string offering_id;
  bool local_only = false;
};

// POST /api/community/key
struct Key {
  std::string offering_id;
  SecretString secret;
};

}  // namespace community

bool read_field(JsonSource& s, ImportRequest& out);
bool read_field(JsonSource& s, AccountSecret& out);
bool read_field(JsonSource& s, LocalConfig& out);
bool read_field(JsonSource& s, Disconnect& out);
bool read_field(JsonSource& s, RemoveProvider& out);
bool read_field(JsonSource& s, ProviderSecret& out);
bool read_field(JsonSource& s, community::Import& out);
bool read_field(JsonSource& s, community::Pick& out);
bool read_field(JsonSource& s, community::Remove& out);
bool read_field(JsonSource& s, community::Key& out);

}  // namespace vlq
