/*
 * Tests ImportDocument validation and reading. good_document builds a document that validates.
 * Each row of the first table applies one change and expects validate_import_document either to
 * accept it or to fail with one named message. Rows that change two fields at once show which rule
 * runs first: format and version, then gateway, then the private and credential rules, the
 * destination, the models path, the output field, the dialect and finally the model id. The
 * reading tables use the tracked and value entry points to fix the object and array forms, element
 * counts, defaults for omitted members, and how unknown or repeated keys are handled.
 */
#include "records/import_document.hpp"

#include "base/constants.hpp"
#include "records/entry_points.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vlq {
namespace {

// The prefix plus 20 bytes makes 23 bytes, inside the 16 to 4096 byte range that the token rows
// probe.
const std::string kToken = "vq_" + std::string(20, 'A');

// Name, adapter and base URL are chosen to match the provider, and the gateway origin and audience
// are built from SERVICE_BASE_URL. Mode and private_bootstrap keep their defaults, so the result
// is a public document.
ImportDocument good_document(HostedProvider provider = HostedProvider::nvidia) {
  ImportDocument d;
  d.format = "vlq-managed-connection";
  d.version = 3;
  d.provider.id = provider;
  d.provider.name = provider == HostedProvider::nvidia ? "NVIDIA" : "Cerebras";
  d.provider.adapter = provider == HostedProvider::nvidia ? "nvidia" : "compatible";
  d.provider.base_url = hosted_provider_v1_url(provider);
  d.provider.protocol = "chat_completions";
  d.provider.auth_mode = "bearer";
  d.model = {"meta/llama-3.3-70b-instruct", 131072, {}, {}, {}, true, {}};
  d.client = ClientKind::codex_toml;
  d.gateway.origin = std::string(SERVICE_BASE_URL);
  d.gateway.audience = std::string(SERVICE_BASE_URL) + "/connect";
  d.processing_consent_revision = std::string(HOSTED_CONSENT_REVISION);
  return d;
}

// A private document carries the flag, an access token and a connection id together. Token lengths
// in the rows include the three-byte "vq_" prefix: "vq_" plus 13 is 16 bytes, the shortest
// accepted, and "vq_" plus 4093 is 4096 bytes, the longest accepted.
void make_private(ImportDocument& d, std::string token = kToken) {
  d.private_bootstrap = true;
  d.gateway.access_token = SecretString(token);
  d.gateway.connection_id = "conn-1";
}

TEST(ImportDocument, ValidationRulesInOrder) {
  using D = ImportDocument;
  struct Row {
    const char* name;
    void (*change)(D&);
    std::string_view message;  // empty: accepted
  };
  const Row rows[] = {
      {"good public document", [](D&) {}, ""},
      {"good private document", [](D& d) { make_private(d); }, ""},
      {"cerebras", [](D& d) { d = good_document(HostedProvider::cerebras); }, ""},
      {"version 2", [](D& d) { d.version = 2; }, kImportVersionMessage},
      {"format in upper case", [](D& d) { d.format = "VLQ-MANAGED-CONNECTION"; },
       kImportVersionMessage},
      {"community format", [](D& d) { d.format = "vlq-community-connection"; },
       kImportVersionMessage},
      {"format before gateway",
       [](D& d) {
         // Both the format and the origin are wrong, and the version message shows that the format
         // rule is checked before the gateway rule.
         d.format = "x";
         d.gateway.origin = "x";
       },
       kImportVersionMessage},
      {"origin with a slash", [](D& d) { d.gateway.origin += "/"; }, kImportGatewayMessage},
      {"audience with a slash", [](D& d) { d.gateway.audience += "/"; }, kImportGatewayMessage},
      {"community audience", [](D& d) { d.gateway.audience += "/community"; },
       kImportGatewayMessage},
      {"community consent", [](D& d) { d.processing_consent_revision = "2026-11-02-community-v1"; },
       kImportGatewayMessage},
      {"private without connection",
       [](D& d) {
         // The flag without a connection id fails the private rule.
         make_private(d);
         d.gateway.connection_id.reset();
       },
       kImportPrivateMessage},
      {"public with both",
       [](D& d) {
         // A token and a connection id without the flag also fail, so the flag and the credentials
         // must agree both ways.
         make_private(d);
         d.private_bootstrap = false;
       },
       kImportPrivateMessage},
      {"empty connection id",
       [](D& d) {
         // An empty connection id is accepted, so the rule checks that the id is present, not what
         // it contains.
         make_private(d);
         d.gateway.connection_id = "";
       },
       ""},
      {"15-byte token", [](D& d) { make_private(d, "vq_" + std::string(12, 'a')); },
       kAccountCredentialMessage},
      {"16-byte token", [](D& d) { make_private(d, "vq_" + std::string(13, 'a')); }, ""},
      {"4096-byte token", [](D& d) { make_private(d, "vq_" + std::string(4093, 'a')); }, ""},
      {"4097-byte token", [](D& d) { make_private(d, "vq_" + std::string(4094, 'a')); },
       kAccountCredentialMessage},
      {"token with a space", [](D& d) { make_private(d, "vq_" + std::string(10, 'a') + " bcdef"); },
       kAccountCredentialMessage},
      {"prefix in upper case", [](D& d) { make_private(d, "VQ_" + std::string(20, 'a')); },
       kAccountCredentialMessage},
      {"200-byte name", [](D& d) { d.provider.name = std::string(200, 'n'); }, ""},
      {"201-byte name", [](D& d) { d.provider.name = std::string(201, 'n'); },
       kImportDestinationMessage},
      {"empty name", [](D& d) { d.provider.name = ""; }, kImportDestinationMessage},
      {"66 three-byte characters",
       [](D& d) {
         // 66 three-byte characters make 198 bytes, so the 200 limit on the name counts bytes, not
         // characters, as the 200- and 201-byte rows also show.
         d.provider.name.clear();
         for (int i = 0; i < 66; ++i) d.provider.name += "\xE2\x80\x93";
       },
       ""},
      {"67 three-byte characters",
       [](D& d) {
         d.provider.name.clear();
         // The 67th character takes the name to 201 bytes, one past the limit.
         for (int i = 0; i < 67; ++i) d.provider.name += "\xE2\x80\x93";
       },
       kImportDestinationMessage},
      {"trailing slashes", [](D& d) { d.provider.base_url += "///"; }, ""},
      {"no /v1", [](D& d) { d.provider.base_url = std::string(NVIDIA_API_ORIGIN); },
       kImportDestinationMessage},
      {"V1", [](D& d) { d.provider.base_url = std::string(NVIDIA_API_ORIGIN) + "/V1"; },
       kImportDestinationMessage},
      {"space after v1", [](D& d) { d.provider.base_url += " "; }, kImportDestinationMessage},
      {"explicit port",
       [](D& d) { d.provider.base_url = std::string(NVIDIA_API_ORIGIN) + ":443/v1"; },
       kImportDestinationMessage},
      {"other provider's url",
       [](D& d) { d.provider.base_url = hosted_provider_v1_url(HostedProvider::cerebras); },
       kImportDestinationMessage},
      {"nvidia with compatible adapter", [](D& d) { d.provider.adapter = "compatible"; },
       kImportDestinationMessage},
      {"responses protocol", [](D& d) { d.provider.protocol = "responses"; },
       kImportDestinationMessage},
      {"auth none", [](D& d) { d.provider.auth_mode = "none"; }, kImportDestinationMessage},
      {"models path models", [](D& d) { d.provider.models_path = "models"; }, ""},
      {"models path /models", [](D& d) { d.provider.models_path = "/models"; }, ""},
      {"models path with slash", [](D& d) { d.provider.models_path = "models/"; },
       kImportModelsPathMessage},
      {"models path under v1", [](D& d) { d.provider.models_path = "/v1/models"; },
       kImportModelsPathMessage},
      {"nvidia output field", [](D& d) { d.provider.output_token_field = "max_tokens"; }, ""},
      {"nvidia wrong output field",
       [](D& d) { d.provider.output_token_field = "max_completion_tokens"; },
       kImportOutputFieldMessage},
      {"cerebras wrong output field",
       [](D& d) {
         // The output field that the default provider accepts is refused for the other provider,
         // so the accepted field depends on the provider.
         d = good_document(HostedProvider::cerebras);
         d.provider.output_token_field = "max_tokens";
       },
       kImportOutputFieldMessage},
      {"nvidia wrong dialect", [](D& d) { d.provider.chat_dialect = "cerebras"; },
       kImportDialectMessage},
      {"cerebras wrong dialect",
       [](D& d) {
         // Likewise, the dialect a document may name depends on its provider.
         d = good_document(HostedProvider::cerebras);
         d.provider.chat_dialect = "standard";
       },
       kImportDialectMessage},
      {"dialect before model",
       [](D& d) {
         // With both the dialect and the model id wrong, the dialect message wins, so the dialect
         // rule runs before the model-id rule.
         d.provider.chat_dialect = "x";
         d.model.id = "";
       },
       kImportDialectMessage},
      {"bad model", [](D& d) { d.model.id = "sk-1"; }, kModelIdMessage},
  };
  for (const Row& row : rows) {
    // Each row starts from a fresh default-provider document. Rows that need the other provider
    // replace the whole document inside change.
    ImportDocument d = good_document();
    row.change(d);
    auto r = validate_import_document(d);
    if (row.message.empty()) {
      // The conditional avoids calling error() on a success while still printing the message of an
      // unexpected failure.
      EXPECT_TRUE(r) << row.name << ": " << (r ? "" : r.error().message);
    } else {
      // ASSERT ends the row before error() could be read from a success.
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error().message, row.message) << row.name;
    }
  }
}

TEST(ImportDocument, SelectionCarriesTheDocumentsChoice) {
  ImportDocument d = good_document(HostedProvider::cerebras);
  d.client = ClientKind::hermes;
  auto r = validate_import_document(d);
  ASSERT_TRUE(r);
  // The Selection takes its provider, model and client from the document. Its mode is agent
  // because good_document leaves mode at its default.
  EXPECT_EQ(*r,
            (Selection{HostedProvider::cerebras, d.model, ClientKind::hermes, ClientMode::agent}));
}

// The object form of a provider with the six members that the array-form rows show are required.
const std::string kProviderJson =
    R"({"id":"nvidia","name":"NVIDIA","adapter":"nvidia","base_url":"https://integrate.api.nvidia.com/v1",)"
    R"("protocol":"chat_completions","auth_mode":"bearer"})";
const std::string kGatewayJson = R"({"origin":"o","audience":"a"})";

// Builds a document object with every required member. Its placeholder values are enough for
// reading, which these tables test apart from validation. extra is spliced in before the closing
// brace, so rows can append members.
std::string document_json(const std::string& extra = "") {
  return R"({"format":"f","version":3,"provider":)" + kProviderJson +
         R"(,"model":{"id":"m"},"client":"hermes",)" + R"("gateway":)" + kGatewayJson +
         R"(,"processing_consent_revision":"r")" + extra + "}";
}

// Omitted mode and private_bootstrap take defaults, but an explicit null for either is refused.
// Unknown keys and keys in another case are refused at every level. For version, 256 and 3.0 are
// refused while 7 is read, which leaves a wrong version to validate_import_document. find("3")
// hits the version because no earlier byte of the text is a 3.
TEST(ImportDocument, ReadingFormsAndDefaults) {
  struct Row {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The array form lists, in order: format, version, provider, model as a one-element array,
  // client, mode, gateway as an array, and consent revision. Eight or nine elements are read,
  // while seven or ten are refused, so mode is required here although the object form may omit it.
  const std::string eight =
      R"(["f",3,)" + kProviderJson + R"(,["m"],"hermes","mcp",["o","a"],"r"])";
  const Row rows[] = {
      {"without mode and flag", document_json(), true},
      {"mode null", document_json(R"(,"mode":null)"), false},
      {"flag null", document_json(R"(,"private_bootstrap":null)"), false},
      {"eight elements", eight, true},
      {"nine elements", eight.substr(0, eight.size() - 1) + ",true]", true},
      {"ten elements", eight.substr(0, eight.size() - 1) + ",true,1]", false},
      {"five elements", R"(["f",3,)" + kProviderJson + R"(,["m"],"hermes"])", false},
      {"seven elements", R"(["f",3,)" + kProviderJson + R"(,["m"],"hermes","mcp",["o","a"]])",
       false},
      {"unknown key", document_json(R"(,"extra":1)"), false},
      {"key in another case", document_json(R"(,"Mode":"mcp")"), false},
      {"version 256", document_json().replace(document_json().find("3"), 1, "256"), false},
      {"version 3.0", document_json().replace(document_json().find("3"), 1, "3.0"), false},
      {"version 7", document_json().replace(document_json().find("3"), 1, "7"), true},
      {"unknown key in provider",
       document_json().replace(document_json().find(R"("auth_mode":"bearer")"), 20,
                               R"("auth_mode":"bearer","x":1)"),
       false},
      {"unknown key in gateway",
       document_json().replace(document_json().find(kGatewayJson), kGatewayJson.size(),
                               R"({"origin":"o","audience":"a","x":1})"),
       false},
  };
  for (const Row& row : rows) {
    for (Entry entry : {Entry::tracked, Entry::value}) {
      auto r = read_via<ImportDocument>(entry, row.text);
      EXPECT_EQ(r.has_value(), row.accepted) << row.name << " via " << entry;
      // The defaults are checked only on the row that omits both mode and the flag.
      if (r && row.text == document_json()) {
        EXPECT_EQ(r->mode, ClientMode::agent);
        EXPECT_FALSE(r->private_bootstrap);
      }
    }
  }
}

TEST(ImportDocument, RepeatedKeysAtAnyLevelAreRefusedInText) {
  const std::string twice[] = {
      document_json(R"(,"format":"f")"),
      document_json().replace(document_json().find(R"("auth_mode":"bearer")"), 20,
                              R"("auth_mode":"bearer","name":"n")"),
      document_json().replace(document_json().find(kGatewayJson), kGatewayJson.size(),
                              R"({"origin":"o","audience":"a","origin":"o"})"),
  };
  // The tracked reader refuses a key repeated in the document, the provider or the gateway. The
  // value entry point parses first and keeps one member per key, so it accepts the same text.
  for (const std::string& text : twice) {
    EXPECT_FALSE(read_via<ImportDocument>(Entry::tracked, text)) << text;
    EXPECT_TRUE(read_via<ImportDocument>(Entry::value, text)) << text;  // merged by the parse
  }
}

// A provider array needs at least six elements and may hold seven or eight, but not five or ten. A
// gateway array needs two, and five is refused.
TEST(ImportDocument, ProviderAndGatewayArrayForms) {
  struct Row {
    std::string text;
    bool accepted;
  };
  const Row providers[] = {
      {R"(["nvidia","n","a","u","p","m"])", true},
      {R"(["nvidia","n","a","u","p","m",null,"f"])", true},
      {R"(["nvidia","n","a","u","p"])", false},
      {R"(["nvidia","n","a","u","p","m",null,null,null,null])", false},
  };
  for (const Row& row : providers) {
    EXPECT_EQ(read_json_text_tracked<ImportProvider>(row.text).has_value(), row.accepted)
        << row.text;
  }
  // An explicit empty models path is kept as an empty string rather than read as absent.
  auto p = read_json_text_tracked<ImportProvider>(R"(["nvidia","n","a","u","p","m",""])");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->models_path, std::optional<std::string>(""));

  const Row gateways[] = {
      {R"(["o","a"])", true},
      {R"(["o"])", false},
      {R"(["o","a",null,"c",1])", false},
  };
  for (const Row& row : gateways) {
    EXPECT_EQ(read_json_text_tracked<Gateway>(row.text).has_value(), row.accepted) << row.text;
  }
  // A null third element leaves access_token empty while the fourth still sets connection_id.
  // Array positions are fixed, and null marks an absent optional.
  auto g = read_json_text_tracked<Gateway>(R"(["o","a",null,"conn"])");
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->access_token.has_value());
  EXPECT_EQ(g->connection_id, std::optional<std::string>("conn"));
}

}  // namespace
}  // namespace vlq
