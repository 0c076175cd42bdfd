#include "export/client_export.hpp"

#include "records/json_value.hpp"
#include "records/json_write.hpp"
#include "records/record_form.hpp"
#include "records/selection.hpp"

#include <algorithm>
#include <array>

namespace vlq {

namespace {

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
    "Apply or merge this configuration explicitly; preserve existing client settings and MCP servers.";
constexpr std::string_view kRefusedEffortNoteStart = "The provider default effort ";
constexpr std::string_view kRefusedEffortNoteEnd =
    " cannot be represented by this client's effort setting, so that optional hint is omitted without "
    "substitution. The gateway applies its provider default when the client omits effort; explicit "
    "client request settings retain precedence.";
constexpr std::string_view kClaudeUsageNote =
    "Run Claude Code with --settings <downloaded-file>. This selects its Messages route through your "
    "local connector.";
constexpr std::string_view kClaudeModelScopeNote =
    "The provider default is scoped to this exact model. Explicit session/launch settings retain their "
    "normal precedence; modelSettings requires Claude Code 2.1.251+.";
constexpr std::string_view kCodexEffortNote =
    "This selected profile requests the provider-declared default effort. Explicit client settings "
    "retain precedence.";
constexpr std::string_view kCodexUsageNote =
    "Use the separate named profile file and --profile vlq_local. OpenAI-hosted web search is "
    "explicitly disabled; coding/file/terminal/configured MCP tools remain available.";
constexpr std::string_view kHermesUsageNote =
    "Merge the model and providers.vlq blocks into your Hermes config.yaml (JSON is also valid YAML), "
    "then explicitly choose custom:vlq and this exact model. No provider API key belongs in that file.";
constexpr std::string_view kHermesOverrideNote =
    "Merge this exact-model agent.reasoning_overrides entry; preserve your other overrides and global "
    "effort. A higher-priority session override remains explicit.";

constexpr std::array<std::string_view, 5> kClaudeEfforts = {"low", "medium", "high", "xhigh", "max"};
constexpr std::array<std::string_view, 7> kHermesEfforts = {"none", "minimal", "low", "medium",
                                                            "high", "xhigh", "max"};

bool client_accepts_effort(ClientKind client, std::string_view label) {
  auto in = [&](const auto& labels) { return std::find(labels.begin(), labels.end(), label) != labels.end(); };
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

JsonValue text(std::string_view s) { return JsonValue::string(s); }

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

// A text value of a TOML file, written as a JSON string literal (also a
// valid TOML basic string).
std::string toml_string(std::string_view s) { return write_json_compact(JsonValue::string(s)); }

// The MCP server entry shared by the JSON files: an Authorization header,
// the URL and, for Claude Code, the transport type.
JsonValue mcp_server(std::string_view base_url, std::string_view token, bool with_type) {
  JsonValue server;
  server.set("headers", one("Authorization", text(joined("Bearer ", token))));
  if (with_type) server.set("type", text("http"));
  server.set("url", text(joined(base_url, "/mcp")));
  return server;
}

JsonValue mcp_document(std::string_view top_key, JsonValue server) {
  return one(top_key, one("vlq", std::move(server)));
}

void claude_agent(ExportFile& out, const Model& m, const std::string* effort, std::string_view base_url,
                  std::string_view token) {
  JsonValue env;
  env.set("ANTHROPIC_AUTH_TOKEN", text(token));
  env.set("ANTHROPIC_BASE_URL", text(joined(base_url, "/claude")));
  for (std::string_view key : {"ANTHROPIC_CUSTOM_MODEL_OPTION", "ANTHROPIC_CUSTOM_MODEL_OPTION_NAME",
                               "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL",
                               "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_MODEL", "CLAUDE_CODE_SUBAGENT_MODEL"}) {
    env.set(key, text(m.id));
  }
  env.set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", text("1"));
  env.set("CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY", text("1"));
  if (m.context) env.set("CLAUDE_CODE_MAX_CONTEXT_TOKENS", text(std::to_string(*m.context)));
  env.set("ENABLE_TOOL_SEARCH", text("true"));
  JsonValue doc;
  doc.set("env", std::move(env));
  out.notes.emplace_back(kClaudeUsageNote);
  if (effort) {
    doc.set("modelSettings", one(m.id, one("effortLevel", text(*effort))));
    out.notes.emplace_back(kClaudeModelScopeNote);
  }
  out.filename = "claude-code-vlq.json";
  out.content = write_json_indented(doc);
}

void codex_agent(ExportFile& out, const Model& m, const std::string* effort, std::string_view base_url,
                 std::string_view token) {
  std::string c;
  c += "# Save as $CODEX_HOME/vlq_local.config.toml beside config.toml.\n";
  c += "# Start explicitly: codex --profile vlq_local\n";
  c += "model = " + toml_string(m.id) + "\n";
  c += "model_provider = \"vlq_local\"\n";
  if (m.context) c += "model_context_window = " + std::to_string(*m.context) + "\n";
  if (effort) {
    c += "model_reasoning_effort = " + toml_string(*effort) + "\n";
    out.notes.emplace_back(kCodexEffortNote);
  }
  c += "# This gateway does not execute OpenAI-hosted web search; client and MCP tools remain available.\n";
  c += "web_search = \"disabled\"\n";
  c += "\n";
  c += "[model_providers.vlq_local]\n";
  c += "name = \"Velquist local connector\"\n";
  c += "base_url = " + toml_string(joined(base_url, "/v1")) + "\n";
  c += "wire_api = \"responses\"\n";
  c += "requires_openai_auth = false\n";
  c += "supports_websockets = false\n";
  c += "http_headers = { Authorization = " + toml_string(joined("Bearer ", token)) + " }\n";
  out.notes.emplace_back(kCodexUsageNote);
  out.filename = "vlq_local.config.toml";
  out.content = std::move(c);
}

void hermes_agent(ExportFile& out, const Model& m, const std::string* effort, std::string_view base_url,
                  std::string_view token) {
  JsonValue model;
  model.set("default", text(m.id));
  model.set("provider", text("custom:vlq"));
  JsonValue doc;
  doc.set("model", std::move(model));
  JsonValue vlq;
  vlq.set("api_key", text(token));
  vlq.set("api_mode", text("chat_completions"));
  vlq.set("base_url", text(joined(base_url, "/v1")));
  if (m.context) vlq.set("context_length", JsonValue::non_negative(*m.context));
  vlq.set("discover_models", JsonValue::boolean(true));
  doc.set("providers", one("vlq", std::move(vlq)));
  out.notes.emplace_back(kHermesUsageNote);
  if (effort) {
    doc.set("agent", one("reasoning_overrides", one(m.id, text(*effort))));
    out.notes.emplace_back(kHermesOverrideNote);
  }
  out.filename = "hermes-vlq.config.yaml";
  out.content = write_json_indented(doc);
}

}  // namespace

void write_field(JsonWriter& w, const ExportFile& v) { write_record(w, kExportFileForm, &v); }
bool read_field(JsonSource& s, ExportFile& out) { return read_record(s, kExportFileForm, &out); }

Result<ExportFile> build_client_export(const Model& model, ClientKind client, ClientMode mode,
                                       std::string_view base_url, std::string_view token) {
  if (auto valid = validate_model(model); !valid) return valid.error();
  ExportFile out;
  out.notes.emplace_back(kPrivateNote);
  out.notes.emplace_back(kMergeNote);

  if (mode == ClientMode::mcp) {
    switch (client) {
      case ClientKind::claude_code:
        out.filename = "vlq.mcp.json";
        out.content = write_json_indented(mcp_document("mcpServers", mcp_server(base_url, token, true)));
        break;
      case ClientKind::codex_toml:
        out.filename = "codex-vlq-mcp.toml";
        out.content = "# Merge into your private Codex configuration; preserve existing servers.\n"
                      "[mcp_servers.vlq]\n"
                      "url = " + toml_string(joined(base_url, "/mcp")) + "\n" +
                      "http_headers = { Authorization = " + toml_string(joined("Bearer ", token)) + " }\n";
        break;
      case ClientKind::hermes:
        out.filename = "hermes-vlq-mcp.config.yaml";
        out.content = write_json_indented(mcp_document("mcp_servers", mcp_server(base_url, token, false)));
        break;
    }
    return out;
  }

  // An effort the client cannot express is left out, never replaced by
  // another label.
  const std::string* effort = nullptr;
  if (model.default_reasoning_effort) {
    if (client_accepts_effort(client, *model.default_reasoning_effort)) {
      effort = &*model.default_reasoning_effort;
    } else {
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

Result<ExportFile> build_hosted_export(const Selection& selection, std::uint16_t port, std::string_view token) {
  if (auto valid = validate_model(selection.model); !valid) return valid.error();
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/providers/";
  base += hosted_provider_name(selection.provider);
  return build_client_export(selection.model, selection.client, selection.mode, base, token);
}

}  // namespace vlq
