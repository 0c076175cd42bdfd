#pragma once
// The client configuration generator: one model choice becomes a ready-made
// configuration file for Claude Code, Codex or Hermes, in agent mode (the
// client's model API goes through the connector) or MCP mode. Pure: the only
// credential a file ever holds is the token the caller passes in (the
// connector's own local client secret, or a placeholder for previews),
// and a file's content is built and kept in wiping storage throughout.

#include "base/result.hpp"
#include "base/secret_string.hpp"
#include "records/enums.hpp"
#include "records/model.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vlq {

class JsonSource;
class JsonWriter;

struct ExportFile {
  std::string filename;
  SecretString content;            // lines separated by a single line feed; holds the token
  std::vector<std::string> notes;  // shown beside the download, in order; never empty

  friend bool operator==(const ExportFile&, const ExportFile&) = default;
};

// Written as {"filename":…,"content":…,"notes":[…]} in this key order.
void write_field(JsonWriter& w, const ExportFile& v);
bool read_field(JsonSource& s, ExportFile& out);

// `base_url` has no trailing slash ("http://127.0.0.1:18763/local"); the
// suffixes "/claude", "/v1" and "/mcp" are appended as text. Fails only with
// the message of validate_model.
Result<ExportFile> build_client_export(const Model& model, ClientKind client, ClientMode mode,
                                       std::string_view base_url, std::string_view token);

struct Selection;

// The hosted choice's file: the connector's provider route for the
// selection's provider on 127.0.0.1 and `port`.
Result<ExportFile> build_hosted_export(const Selection& selection, std::uint16_t port,
                                       std::string_view token);

}  // namespace vlq
