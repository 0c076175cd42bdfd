/*
 * Checks the export generator, which turns a model, a client kind, a mode, a connector base URL
 * and a token into one configuration file with a filename, a text and a list of notes. The client
 * tests compare each file's text and notes exactly. The hosted tests check that a hosted export
 * equals the direct export aimed at the provider's route on the given port. Further tests check
 * the effort gate per client, the validators' messages for bad models and the field order of the
 * HTTP answer. Last, every generated file is written to a temporary directory and read back by
 * Python's json, tomllib and yaml parsers.
 */
#include "export/client_export.hpp"

#include "export/export_response.hpp"
#include "records/json_write.hpp"
#include "records/selection.hpp"
#include "support/table_row.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vlq {
namespace {

// A 64-byte token made only of letters, so it needs no escaping in JSON, TOML or YAML and the
// expected texts can splice it in raw.
const std::string kToken(64, 'a');
// Each client appends its own suffix to this base: /claude, /v1 or /mcp, as the expected texts
// show.
const std::string kBase = "http://127.0.0.1:18763/local";

// Only the id is set, so every optional key is left out: the agent file for the claude_code kind
// then has no MAX_CONTEXT entry and no modelSettings block.
const Model kIdOnly{"vendor/model-x", {}, {}, {}, {}, {}, {}};
// Output, vision, reasoning and tool_call are never written anywhere.
const Model kWithContextAndHigh{"vendor/model-x", 131072, 4096, true, false, true, "high"};
// Effort labels that some clients refuse and others accept; EffortGatePerClient checks which.
const Model kUltra{"vendor/model-x", {}, {}, {}, {}, {}, "ultra"};
const Model kNone{"vendor/model-x", {}, {}, {}, {}, {}, "none"};

// These two notes open the notes list of every export, in this order, as each test's expected
// notes show.
constexpr const char* kPrivateNote =
    "This private configuration contains only local connector authentication. Provider and VLQ "
    "account "
    "credentials are never exported.";
constexpr const char* kMergeNote =
    "Apply or merge this configuration explicitly; preserve existing client settings and MCP "
    "servers.";

// The note added when a client cannot write the model's default effort, with the refused label
// spliced in; called with "" for rows without a label, a note that must then be absent.
std::string refused_note(const char* label) {
  return std::string("The provider default effort ") + label +
         " cannot be represented by this client's effort setting, so that optional hint is omitted "
         "without "
         "substitution. The gateway applies its provider default when the client omits effort; "
         "explicit client "
         "request settings retain precedence.";
}

// On failure the test is marked failed and an empty ExportFile is returned, so the comparisons
// that follow fail instead of dereferencing an empty result.
ExportFile build(const Model& m, ClientKind c, ClientMode mode) {
  auto r = build_client_export(m, c, mode, kBase, kToken);
  EXPECT_TRUE(r);
  return r ? std::move(*r) : ExportFile{};
}

// The env keys come out in sorted order; the context is written as the string "131072", and the
// "high" effort goes under modelSettings keyed by the exact model id.
TEST(ClientExport, ClaudeCodeAgentFile) {
  const ExportFile f = build(kWithContextAndHigh, ClientKind::claude_code, ClientMode::agent);
  EXPECT_EQ(f.filename, "claude-code-vlq.json");
  EXPECT_EQ(f.content.view(), R"({
  "env": {
    "ANTHROPIC_AUTH_TOKEN": ")" + kToken +
                                  R"(",
    "ANTHROPIC_BASE_URL": "http://127.0.0.1:18763/local/claude",
    "ANTHROPIC_CUSTOM_MODEL_OPTION": "vendor/model-x",
    "ANTHROPIC_CUSTOM_MODEL_OPTION_NAME": "vendor/model-x",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL": "vendor/model-x",
    "ANTHROPIC_DEFAULT_OPUS_MODEL": "vendor/model-x",
    "ANTHROPIC_DEFAULT_SONNET_MODEL": "vendor/model-x",
    "ANTHROPIC_MODEL": "vendor/model-x",
    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
    "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY": "1",
    "CLAUDE_CODE_MAX_CONTEXT_TOKENS": "131072",
    "CLAUDE_CODE_SUBAGENT_MODEL": "vendor/model-x",
    "ENABLE_TOOL_SEARCH": "true"
  },
  "modelSettings": {
    "vendor/model-x": {
      "effortLevel": "high"
    }
  }
})");
  // Two common notes, then one for how to launch and one for the scope of the per-model effort.
  EXPECT_EQ(
      f.notes,
      (std::vector<std::string>{
          kPrivateNote, kMergeNote,
          "Run Claude Code with --settings <downloaded-file>. This selects its Messages route "
          "through "
          "your local connector.",
          "The provider default is scoped to this exact model. Explicit session/launch settings "
          "retain their normal precedence; modelSettings requires Claude Code 2.1.251+."}));
}

// TOML numbers are unquoted, and the token travels in an inline http_headers table as a Bearer
// value.
TEST(ClientExport, CodexAgentFile) {
  const ExportFile f = build(kWithContextAndHigh, ClientKind::codex_toml, ClientMode::agent);
  EXPECT_EQ(f.filename, "vlq_local.config.toml");
  EXPECT_EQ(f.content.view(),
            "# Save as $CODEX_HOME/vlq_local.config.toml beside config.toml.\n"
            "# Start explicitly: codex --profile vlq_local\n"
            "model = \"vendor/model-x\"\n"
            "model_provider = \"vlq_local\"\n"
            "model_context_window = 131072\n"
            "model_reasoning_effort = \"high\"\n"
            "# This gateway does not execute OpenAI-hosted web search; client and MCP tools remain "
            "available.\n"
            "web_search = \"disabled\"\n"
            "\n"
            "[model_providers.vlq_local]\n"
            "name = \"Velquist local connector\"\n"
            "base_url = \"http://127.0.0.1:18763/local/v1\"\n"
            "wire_api = \"responses\"\n"
            "requires_openai_auth = false\n"
            "supports_websockets = false\n"
            "http_headers = { Authorization = \"Bearer " +
                kToken + "\" }\n");
  EXPECT_EQ(
      f.notes,
      (std::vector<std::string>{
          kPrivateNote, kMergeNote,
          "This selected profile requests the provider-declared default effort. Explicit client "
          "settings retain precedence.",
          "Use the separate named profile file and --profile vlq_local. OpenAI-hosted web search "
          "is "
          "explicitly disabled; coding/file/terminal/configured MCP tools remain available."}));
}

// The file is JSON under a .yaml name; FilesParseWithRealParsers checks that a YAML parser reads
// it the same as JSON does.
TEST(ClientExport, HermesAgentFile) {
  const ExportFile f = build(kWithContextAndHigh, ClientKind::hermes, ClientMode::agent);
  EXPECT_EQ(f.filename, "hermes-vlq.config.yaml");
  EXPECT_EQ(f.content.view(), R"({
  "agent": {
    "reasoning_overrides": {
      "vendor/model-x": "high"
    }
  },
  "model": {
    "default": "vendor/model-x",
    "provider": "custom:vlq"
  },
  "providers": {
    "vlq": {
      "api_key": ")" + kToken + R"(",
      "api_mode": "chat_completions",
      "base_url": "http://127.0.0.1:18763/local/v1",
      "context_length": 131072,
      "discover_models": true
    }
  }
})");
  EXPECT_EQ(f.notes, (std::vector<std::string>{
                         kPrivateNote, kMergeNote,
                         "Merge the model and providers.vlq blocks into your Hermes config.yaml "
                         "(JSON is also valid YAML), "
                         "then explicitly choose custom:vlq and this exact model. No provider API "
                         "key belongs in that file.",
                         "Merge this exact-model agent.reasoning_overrides entry; preserve your "
                         "other overrides and global "
                         "effort. A higher-priority session override remains explicit."}));
}

// In MCP mode the file depends only on the client, the base and the token: the same text and notes
// come out for all three models.
TEST(ClientExport, McpFilesIgnoreTheModel) {
  struct Row {
    ClientKind client;
    const char* filename;
    std::string content;
  };
  const Row rows[] = {
      {ClientKind::claude_code, "vlq.mcp.json",
       "{\n  \"mcpServers\": {\n    \"vlq\": {\n      \"headers\": {\n        \"Authorization\": "
       "\"Bearer " +
           kToken +
           "\"\n      },\n      \"type\": \"http\",\n      \"url\": "
           "\"http://127.0.0.1:18763/local/mcp\"\n    }\n  }\n}"},
      {ClientKind::codex_toml, "codex-vlq-mcp.toml",
       "# Merge into your private Codex configuration; preserve existing "
       "servers.\n[mcp_servers.vlq]\n"
       "url = \"http://127.0.0.1:18763/local/mcp\"\nhttp_headers = { Authorization = \"Bearer " +
           kToken + "\" }\n"},
      {ClientKind::hermes, "hermes-vlq-mcp.config.yaml",
       "{\n  \"mcp_servers\": {\n    \"vlq\": {\n      \"headers\": {\n        \"Authorization\": "
       "\"Bearer " +
           kToken +
           "\"\n      },\n      \"url\": \"http://127.0.0.1:18763/local/mcp\"\n    }\n  }\n}"},
  };
  for (const Row& row : rows) {
    for (const Model* m : {&kIdOnly, &kWithContextAndHigh, &kUltra}) {
      const ExportFile f = build(*m, row.client, ClientMode::mcp);
      EXPECT_EQ(f.filename, row.filename);
      EXPECT_EQ(f.content.view(), row.content);
      EXPECT_EQ(f.notes, (std::vector<std::string>{kPrivateNote, kMergeNote}));
    }
  }
}

// The rows show the claude_code kind refusing both ultra and none, hermes refusing only ultra, and
// codex_toml writing both.
TEST(ClientExport, EffortGatePerClient) {
  struct Row {
    const char* name;
    const Model* model;
    ClientKind client;
    bool effort_written;
    const char* refused_label;  // null: no refused-effort note
  };
  const Row rows[] = {
      {"claude ultra", &kUltra, ClientKind::claude_code, false, "ultra"},
      {"claude none", &kNone, ClientKind::claude_code, false, "none"},
      {"hermes ultra", &kUltra, ClientKind::hermes, false, "ultra"},
      {"hermes none", &kNone, ClientKind::hermes, true, nullptr},
      {"codex ultra", &kUltra, ClientKind::codex_toml, true, nullptr},
      {"codex none", &kNone, ClientKind::codex_toml, true, nullptr},
      {"claude without effort", &kIdOnly, ClientKind::claude_code, false, nullptr},
  };
  for (const Row& row : rows) {
    const ExportFile f = build(*row.model, row.client, ClientMode::agent);
    // A model without effort searches for "@@none@@", a text no export holds, so mentions_effort
    // is false for kIdOnly.
    const std::string label = row.model->default_reasoning_effort.value_or("@@none@@");
    // The label is searched in double quotes, which holds for the JSON files and for the TOML
    // string values alike.
    const bool mentions_effort = f.content.view().find('"' + label + '"') != std::string::npos;
    EXPECT_EQ(mentions_effort, row.effort_written) << row.name;
    // Without a refused label this searches for the note with an empty label, so has_refused_note
    // must come out false.
    const bool has_refused_note =
        std::find(f.notes.begin(), f.notes.end(),
                  refused_note(row.refused_label ? row.refused_label : "")) != f.notes.end();
    EXPECT_EQ(has_refused_note, row.refused_label != nullptr) << row.name;
    if (row.refused_label) {
      // A refused note sits third, right after the two common notes.
      EXPECT_EQ(f.notes[2], refused_note(row.refused_label)) << row.name;
    }
  }
  // A model with only an id: twelve env members and nothing optional.
  const ExportFile claude = build(kIdOnly, ClientKind::claude_code, ClientMode::agent);
  EXPECT_EQ(claude.content.view().find("modelSettings"), std::string::npos);
  EXPECT_EQ(claude.content.view().find("MAX_CONTEXT"), std::string::npos);
  // Fifteen newlines: the opening brace, the env line, twelve member lines and the env closing
  // brace; the final closing brace has no newline after it.
  EXPECT_EQ(std::count(claude.content.view().begin(), claude.content.view().end(), '\n'), 15);
  const ExportFile codex = build(kIdOnly, ClientKind::codex_toml, ClientMode::agent);
  EXPECT_EQ(codex.content.view().find("model_context_window"), std::string::npos);
  EXPECT_EQ(codex.content.view().find("model_reasoning_effort"), std::string::npos);
  // Three notes: the two common ones and the profile note, with the effort note left out.
  EXPECT_EQ(codex.notes.size(), 3u);
}

// A context of zero is refused even in MCP mode, where the model is otherwise not written at all.
TEST(ClientExport, InvalidModelGivesTheValidatorsMessage) {
  auto r = build_client_export(Model{"vendor/model-x", 0, {}, {}, {}, {}, {}}, ClientKind::hermes,
                               ClientMode::mcp, kBase, kToken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kModelLimitMessage);
}

// The hosted file is the generator's file for the connector's route of the
// selection's provider, with the client, mode, model and token passed on.
TEST(HostedExport, PointsAtTheProvidersRouteOnThePort) {
  struct Input {
    HostedProvider provider;
    ClientKind client;
    ClientMode mode;
  };
  // Each row's expected value is the base URL the hosted export must use: port, then /providers/
  // and the provider.
  const test::Row<Input, std::string> rows[] = {
      {"nvidia, claude agent",
       {HostedProvider::nvidia, ClientKind::claude_code, ClientMode::agent},
       "http://127.0.0.1:40123/providers/nvidia"},
      {"cerebras, codex agent",
       {HostedProvider::cerebras, ClientKind::codex_toml, ClientMode::agent},
       "http://127.0.0.1:40123/providers/cerebras"},
      {"cerebras, hermes mcp",
       {HostedProvider::cerebras, ClientKind::hermes, ClientMode::mcp},
       "http://127.0.0.1:40123/providers/cerebras"},
  };
  for (const auto& row : rows) {
    const Selection selection{row.input.provider, kWithContextAndHigh, row.input.client,
                              row.input.mode};
    // The hosted export is compared whole with a direct export built on the expected base, so
    // every other argument must be passed on unchanged.
    auto hosted = build_hosted_export(selection, 40123, kToken);
    ASSERT_TRUE(hosted) << row.name;
    auto direct = build_client_export(kWithContextAndHigh, row.input.client, row.input.mode,
                                      row.expected, kToken);
    ASSERT_TRUE(direct) << row.name;
    EXPECT_EQ(*hosted, *direct) << row.name;
  }
  // The base and the client's suffix, as written.
  auto claude = build_hosted_export(
      Selection{HostedProvider::cerebras, kIdOnly, ClientKind::claude_code, ClientMode::agent},
      18763, kToken);
  ASSERT_TRUE(claude);
  // Port 18763 and cerebras give the base, and the claude_code kind appends /claude to it.
  EXPECT_NE(claude->content.view().find(
                R"("ANTHROPIC_BASE_URL": "http://127.0.0.1:18763/providers/cerebras/claude")"),
            std::string::npos);
}

TEST(HostedExport, InvalidModelGivesTheValidatorsMessage) {
  // Each validator rule gives its own message: a zero context, an id with a vendor key prefix, and
  // an effort outside the accepted set.
  const test::Row<Model, std::string_view> rows[] = {
      {"zero context", Model{"vendor/model-x", 0, {}, {}, {}, {}, {}}, kModelLimitMessage},
      {"vendor key prefix", Model{"nvapi-abc", {}, {}, {}, {}, {}, {}}, kModelIdMessage},
      {"undocumented effort", Model{"vendor/model-x", {}, {}, {}, {}, {}, "extreme"},
       kModelEffortMessage},
  };
  for (const auto& row : rows) {
    auto r = build_hosted_export(
        Selection{HostedProvider::nvidia, row.input, ClientKind::hermes, ClientMode::mcp}, 18763,
        kToken);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().message, row.expected) << row.name;
  }
}

// The content is escaped as a JSON string (the quote and the newline in "a\"b\nc"), and the fields
// come out as filename, content, notes.
TEST(ExportResponse, AnswerKeepsFieldOrder) {
  http::Response answer =
      write_export_response(ExportFile{"f", SecretString("a\"b\nc"), {"one", "two"}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.first("content-type"), "application/json");
  EXPECT_EQ(answer.body.fixed_bytes(),
            R"({"filename":"f","content":"a\"b\nc","notes":["one","two"]})");

  // An Error gives its own status and a body holding only the error text.
  http::Response refused = write_export_response(Error{"Save first", 400});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body.fixed_bytes(), R"({"error":"Save first"})");
}

// Every generated file must be read by a real parser of its format.
TEST(ClientExport, FilesParseWithRealParsers) {
  namespace fs = std::filesystem;
  // The process id in the name keeps concurrent test runs from sharing a directory.
  const fs::path base = fs::temp_directory_path() / ("vlq-export-" + std::to_string(getpid()));
  const fs::path files = base / "files";
  fs::create_directories(files);
  int index = 0;
  // A token with characters that need escaping in every format.
  const std::string token = "tok\"en\\x";
  // Three models by three clients by two modes give 18 files; the index prefix keeps them apart,
  // since MCP filenames repeat across models.
  for (const Model* m : {&kIdOnly, &kWithContextAndHigh, &kUltra}) {
    for (ClientKind c : {ClientKind::claude_code, ClientKind::codex_toml, ClientKind::hermes}) {
      for (ClientMode mode : {ClientMode::agent, ClientMode::mcp}) {
        auto f = build_client_export(*m, c, mode, kBase, token);
        ASSERT_TRUE(f);
        std::ofstream(files / (std::to_string(index++) + "-" + f->filename), std::ios::binary)
            << f->content.view();
      }
    }
  }
  // For each file, the script parses by extension, checks that the YAML parse equals the JSON
  // parse, and rebuilds the Authorization value. The C++ literal \\\\x becomes \\x in the Python
  // source, a single backslash at run time, so the check matches the raw token.
  std::ofstream(base / "check.py")
      << "import json, sys, tomllib, yaml, pathlib\n"
         "for p in sorted(pathlib.Path(sys.argv[1]).iterdir()):\n"
         "    t = p.read_text()\n"
         "    if p.name.endswith('.toml'):\n"
         "        d = tomllib.loads(t)\n"
         "        h = (d.get('mcp_servers', {}).get('vlq') or "
         "d['model_providers']['vlq_local'])['http_headers']\n"
         "    elif p.name.endswith('.yaml'):\n"
         "        d = yaml.safe_load(t)\n"
         "        assert d == json.loads(t), p\n"
         "        h = d['mcp_servers']['vlq']['headers'] if 'mcp_servers' in d else "
         "{'Authorization': 'Bearer ' + d['providers']['vlq']['api_key']}\n"
         "    else:\n"
         "        d = json.loads(t)\n"
         "        h = d['mcpServers']['vlq']['headers'] if 'mcpServers' in d else "
         "{'Authorization': 'Bearer ' + d['env']['ANTHROPIC_AUTH_TOKEN']}\n"
         "    assert h['Authorization'] == 'Bearer tok\"en\\\\x', (p, h)\n";
  // Output goes to a file so that a failing run shows the script's own traceback in the failure
  // message.
  const std::string command = "/usr/bin/python3 " + (base / "check.py").string() + " " +
                              files.string() + " >" + (base / "out").string() + " 2>&1";
  // A nonzero code comes from a missing interpreter or library, a parse error or a failed assert.
  const int rc = std::system(command.c_str());
  std::ifstream out(base / "out");
  const std::string output((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << output;
  fs::remove_all(base);
}

}  // namespace
}  // namespace vlq
