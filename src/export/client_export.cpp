/*
 * Builds one client configuration file, with its filename and notes for the user, that points
 * Claude Code, Codex or Hermes at a local gateway base URL. build_hosted_export forms that base
 * URL from the loopback port and the provider name and hands over to build_client_export.
 * build_client_export validates the model and adds the two common notes. In MCP mode it writes
 * only a server entry. Otherwise it picks a default effort the client can express and calls the
 * client's writer. File content is a SecretString that the writers, bearer and append_toml_string
 * fill in place, and ExportFile goes to and from JSON through kExportFileForm.
 */
#include "export/client_export.hpp"

#include "base/secret_string.hpp"
#include "records/json_value.hpp"
#include "records/json_write.hpp"
#include "records/record_form.hpp"
#include "records/selection.hpp"

#include <algorithm>
#include <array>

namespace vlq {

namespace {

// Each of the three ExportFile members is declared a required field under its JSON name;
// write_field and read_field use this form.
constexpr FieldSpec kExportFileFields[] = {
    required_field<&ExportFile::filename>("filename"),
    required_field<&ExportFile::content>("content"),
    required_field<&ExportFile::notes>("notes"),
};
constexpr RecordForm kExportFileForm{"ExportFile", kExportFileFields};

constexpr std::string_view kPrivateNote =
    "This private configuration contains only local connector authentication. Provider and VLQ "
    "account credentials are never exported.";
constexpr std::string_view kMergeNote =
    "Apply or merge this configuration explicitly; preserve existing client settings and MCP "
    "servers.";
// The refusal note is Start, the label, then End, both pieces carrying their own space: for the
// label "ultra" it reads "The provider default effort ultra cannot be represented…".
constexpr std::string_view kRefusedEffortNoteStart = "The provider default effort ";
constexpr std::string_view kRefusedEffortNoteEnd =
    " cannot be represented by this client's effort setting, so that optional hint is omitted "
    "without "
    "substitution. The gateway applies its provider default when the client omits effort; explicit "
    "client request settings retain precedence.";
constexpr std::string_view kClaudeUsageNote =
    "Run Claude Code with --settings <downloaded-file>. This selects its Messages route through "
    "your "
    "local connector.";
constexpr std::string_view kClaudeModelScopeNote =
    "The provider default is scoped to this exact model. Explicit session/launch settings retain "
    "their "
    "normal precedence; modelSettings requires Claude Code 2.1.251+.";
constexpr std::string_view kCodexEffortNote =
    "This selected profile requests the provider-declared default effort. Explicit client settings "
    "retain precedence.";
constexpr std::string_view kCodexUsageNote =
    "Use the separate named profile file and --profile vlq_local. OpenAI-hosted web search is "
    "explicitly disabled; coding/file/terminal/configured MCP tools remain available.";
constexpr std::string_view kHermesUsageNote =
    "Merge the model and providers.vlq blocks into your Hermes config.yaml (JSON is also valid "
    "YAML), "
    "then explicitly choose custom:vlq and this exact model. No provider API key belongs in that "
    "file.";
constexpr std::string_view kHermesOverrideNote =
    "Merge this exact-model agent.reasoning_overrides entry; preserve your other overrides and "
    "global "
    "effort. A higher-priority session override remains explicit.";

// Labels are matched exactly and case-sensitively, so "High" is refused where "high" is accepted.
constexpr std::array<std::string_view, 5> kClaudeEfforts = {"low", "medium", "high", "xhigh",
                                                            "max"};
constexpr std::array<std::string_view, 7> kHermesEfforts = {"none", "minimal", "low", "medium",
                                                            "high", "xhigh",   "max"};

// Claude Code and Hermes accept only their listed labels, Codex accepts any label, and a value
// outside the three enumerators falls through to false. For example, "minimal" is accepted for
// Hermes but refused for Claude Code.
bool client_accepts_effort(ClientKind client, std::string_view label) {
  auto in = [&](const auto& labels) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  };
  switch (client) {
    case ClientKind::claude_code:
      return in(kClaudeEfforts);
    case ClientKind::codex_toml:
      return true;
    case ClientKind::hermes:
      return in(kHermesEfforts);
  }
  return false;
}

JsonValue text(std::string_view s) {
  return JsonValue::string(s);
}

// An object of one member.
JsonValue one(std::string_view key, JsonValue value) {
  JsonValue o;
  o.set(key, std::move(value));
  return o;
}

std::string joined(std::string_view a, std::string_view b) {
  std::string s(a);
  s += b;
  return s;
}

// "Bearer " and the token, kept in wiping storage.
SecretString bearer(std::string_view token) {
  // Callers pass bearer(token).view() inside one full expression, so the temporary lives until the
  // writer has copied the view.
  SecretString value("Bearer ");
  value.append(token);
  return value;
}

// A text value of a TOML file, written as a JSON string literal (also a
// valid TOML basic string).
void append_toml_string(SecretString& out, std::string_view s) {
  // The compact style keeps the literal on one TOML line, and because the writer works on `out`,
  // the literal follows text already appended, such as "model = ".
  JsonWriter w(out, JsonWriter::Style::compact);
  w.string_value(s);
}

// The files are written straight into wiping storage, members in byte
// order as every JSON object of the program, because the token must never
// pass through ordinary strings.

// The MCP server entry of the JSON files: an Authorization header, the URL
// and, for Claude Code, the transport type.
SecretString mcp_document(std::string_view top_key, std::string_view base_url,
                          std::string_view token, bool with_type) {
  // The result is {top_key: {vlq: {headers: {Authorization: "Bearer …"}, type: "http", url: base +
  // "/mcp"}}}; headers, type and url come in byte order, with type present only when with_type is
  // set.
  SecretString out;
  JsonWriter w(out, JsonWriter::Style::indented);
  w.begin_object();
  w.key(top_key);
  w.begin_object();
  w.key("vlq");
  w.begin_object();
  w.key("headers");
  w.begin_object();
  w.key("Authorization");
  w.string_value(bearer(token).view());
  w.end_object();
  if (with_type) {
    w.key("type");
    w.string_value("http");
  }
  w.key("url");
  w.string_value(joined(base_url, "/mcp"));
  w.end_object();
  w.end_object();
  w.end_object();
  return out;
}

// Keys are written in byte order: "env" before "modelSettings", and inside env the variables
// sorted as listed.
void claude_agent(ExportFile& out, const Model& m, const std::string* effort,
                  std::string_view base_url, std::string_view token) {
  JsonWriter w(out.content, JsonWriter::Style::indented);
  w.begin_object();
  w.key("env");
  w.begin_object();
  w.key("ANTHROPIC_AUTH_TOKEN");
  w.string_value(token);
  w.key("ANTHROPIC_BASE_URL");
  w.string_value(joined(base_url, "/claude"));
  // Every model slot, including the subagent one below, names the same model id, so no role falls
  // back to another model.
  for (std::string_view key :
       {"ANTHROPIC_CUSTOM_MODEL_OPTION", "ANTHROPIC_CUSTOM_MODEL_OPTION_NAME",
        "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
        "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_MODEL"}) {
    w.key(key);
    w.string_value(m.id);
  }
  w.key("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC");
  w.string_value("1");
  w.key("CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY");
  w.string_value("1");
  // Environment values are strings, so the context size is written as its decimal text, e.g.
  // "200000", where Hermes writes a JSON number.
  if (m.context) {
    w.key("CLAUDE_CODE_MAX_CONTEXT_TOKENS");
    w.string_value(std::to_string(*m.context));
  }
  w.key("CLAUDE_CODE_SUBAGENT_MODEL");
  w.string_value(m.id);
  w.key("ENABLE_TOOL_SEARCH");
  w.string_value("true");
  w.end_object();
  // The usage note comes after the common notes and any refused-effort note, and before the model
  // scope note.
  out.notes.emplace_back(kClaudeUsageNote);
  if (effort) {
    w.key("modelSettings");
    // The nested calls give {"<model id>": {"effortLevel": "<label>"}}.
    w.value(one(m.id, one("effortLevel", text(*effort))));
    out.notes.emplace_back(kClaudeModelScopeNote);
  }
  w.end_object();
  out.filename = "claude-code-vlq.json";
}

// The TOML is written by hand: every top-level key must come before the
// [model_providers.vlq_local] header, since TOML puts keys after a table header into that table.
void codex_agent(ExportFile& out, const Model& m, const std::string* effort,
                 std::string_view base_url, std::string_view token) {
  SecretString& c = out.content;
  c.append("# Save as $CODEX_HOME/vlq_local.config.toml beside config.toml.\n");
  c.append("# Start explicitly: codex --profile vlq_local\n");
  c.append("model = ");
  append_toml_string(c, m.id);
  c.append("\nmodel_provider = \"vlq_local\"\n");
  // The context window is a bare TOML integer, unquoted.
  if (m.context) c.append("model_context_window = " + std::to_string(*m.context) + "\n");
  if (effort) {
    c.append("model_reasoning_effort = ");
    append_toml_string(c, *effort);
    c.append("\n");
    out.notes.emplace_back(kCodexEffortNote);
  }
  c.append(
      "# This gateway does not execute OpenAI-hosted web search; client and MCP tools remain "
      "available.\n");
  c.append("web_search = \"disabled\"\n");
  c.append("\n");
  c.append("[model_providers.vlq_local]\n");
  c.append("name = \"Velquist local connector\"\n");
  c.append("base_url = ");
  append_toml_string(c, joined(base_url, "/v1"));
  c.append("\nwire_api = \"responses\"\n");
  c.append("requires_openai_auth = false\n");
  c.append("supports_websockets = false\n");
  // An inline table keeps the Authorization header on one line under the provider table.
  c.append("http_headers = { Authorization = ");
  append_toml_string(c, bearer(token).view());
  c.append(" }\n");
  out.notes.emplace_back(kCodexUsageNote);
  out.filename = "vlq_local.config.toml";
}

// Top-level keys go in byte order, "agent", "model", "providers", and "agent" is written only when
// an effort was accepted.
void hermes_agent(ExportFile& out, const Model& m, const std::string* effort,
                  std::string_view base_url, std::string_view token) {
  JsonWriter w(out.content, JsonWriter::Style::indented);
  w.begin_object();
  if (effort) {
    w.key("agent");
    // The nested calls give {"reasoning_overrides": {"<model id>": "<label>"}}.
    w.value(one("reasoning_overrides", one(m.id, text(*effort))));
  }
  JsonValue model;
  model.set("default", text(m.id));
  model.set("provider", text("custom:vlq"));
  w.key("model");
  w.value(model);
  w.key("providers");
  w.begin_object();
  w.key("vlq");
  w.begin_object();
  w.key("api_key");
  w.string_value(token);
  w.key("api_mode");
  w.string_value("chat_completions");
  w.key("base_url");
  w.string_value(joined(base_url, "/v1"));
  if (m.context) {
    w.key("context_length");
    // Written as a JSON number, unlike the string in the Claude Code file.
    w.u64_value(*m.context);
  }
  w.key("discover_models");
  w.bool_value(true);
  w.end_object();
  w.end_object();
  w.end_object();
  out.notes.emplace_back(kHermesUsageNote);
  if (effort) out.notes.emplace_back(kHermesOverrideNote);
  out.filename = "hermes-vlq.config.yaml";
}

}  // namespace

// Both adapters simply apply kExportFileForm to an ExportFile.
void write_field(JsonWriter& w, const ExportFile& v) {
  write_record(w, kExportFileForm, &v);
}
bool read_field(JsonSource& s, ExportFile& out) {
  return read_record(s, kExportFileForm, &out);
}

Result<ExportFile> build_client_export(const Model& model, ClientKind client, ClientMode mode,
                                       std::string_view base_url, std::string_view token) {
  // A model that fails validation returns its error before any note or content exists.
  if (auto valid = validate_model(model); !valid) return valid.error();
  ExportFile out;
  out.notes.emplace_back(kPrivateNote);
  out.notes.emplace_back(kMergeNote);

  // MCP mode uses neither the model's effort nor its context, and returns right after the switch.
  // A client value outside the three cases leaves the filename and content empty.
  if (mode == ClientMode::mcp) {
    switch (client) {
      case ClientKind::claude_code:
        out.filename = "vlq.mcp.json";
        out.content = mcp_document("mcpServers", base_url, token, true);
        break;
      case ClientKind::codex_toml:
        out.filename = "codex-vlq-mcp.toml";
        // The Codex MCP entry is a [mcp_servers.vlq] table holding the URL and an inline
        // Authorization header.
        out.content.append(
            "# Merge into your private Codex configuration; preserve existing servers.\n"
            "[mcp_servers.vlq]\n"
            "url = ");
        append_toml_string(out.content, joined(base_url, "/mcp"));
        out.content.append("\nhttp_headers = { Authorization = ");
        append_toml_string(out.content, bearer(token).view());
        out.content.append(" }\n");
        break;
      case ClientKind::hermes:
        out.filename = "hermes-vlq-mcp.config.yaml";
        out.content = mcp_document("mcp_servers", base_url, token, false);
        break;
    }
    return out;
  }

  // An effort the client cannot express is left out, never replaced by
  // another label.
  const std::string* effort = nullptr;
  // The pointer aims into the caller's model, which outlives every writer call below. It stays
  // null when no effort is declared or when the client refuses the label.
  if (model.default_reasoning_effort) {
    if (client_accepts_effort(client, *model.default_reasoning_effort)) {
      effort = &*model.default_reasoning_effort;
    } else {
      // Only the refusal note is added here; the writer then gets a null effort and writes no
      // effort setting.
      std::string note(kRefusedEffortNoteStart);
      note += *model.default_reasoning_effort;
      note += kRefusedEffortNoteEnd;
      out.notes.push_back(std::move(note));
    }
  }
  switch (client) {
    case ClientKind::claude_code:
      claude_agent(out, model, effort, base_url, token);
      break;
    case ClientKind::codex_toml:
      codex_agent(out, model, effort, base_url, token);
      break;
    case ClientKind::hermes:
      hermes_agent(out, model, effort, base_url, token);
      break;
  }
  return out;
}

Result<ExportFile> build_hosted_export(const Selection& selection, std::uint16_t port,
                                       std::string_view token) {
  if (auto valid = validate_model(selection.model); !valid) return valid.error();
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/providers/";
  base += hosted_provider_name(selection.provider);
  return build_client_export(selection.model, selection.client, selection.mode, base, token);
}

}  // namespace vlq
