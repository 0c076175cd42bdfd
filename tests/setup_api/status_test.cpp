/*
 * Checks GET /api/status, a JSON report of what is saved that gives booleans for secrets and a
 * client preview but never a secret value. StatusTest runs on the plain app fixture and plants
 * settings through commit_settings_change or the local route. HostedStatusTest drives a whole
 * sequence of setup routes against the hosted fixture and scans every answer, headers included,
 * for secrets. A vault read that fails, or that finds an entry bound to another reference, turns
 * the whole report into a 400 error whose text says which kind of check failed.
 */
#include "setup_api/status.hpp"

#include "export/client_export.hpp"
#include "records/json_read.hpp"
#include "store/credential_store.hpp"
#include "support/app_fixture.hpp"
#include "support/hosted_setup_fixture.hpp"
#include "support/table_row.hpp"

#include <string>

namespace vlq {
namespace {

using test::Fault;
using test::kLocalSecret;
using test::VaultOp;

// Saved through the local route and then searched for in the report, to show it is never echoed.
const std::string kKey = "runtime-key-000000001";
// The report prints these members in key order (base_url, client, model), which differs from this
// order.
const std::string kSelection =
    R"({"base_url":"http://127.0.0.1:8080/v1","model":{"id":"local-model"},"client":"hermes"})";

using StatusTest = test::AppFixture;

TEST_F(StatusTest, ReportsWhatIsSavedAndNoSecret) {
  // On a fresh store every flag is false, and every selection and the preview are null.
  auto fresh = api("GET", "/api/status", "", "");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(
      fresh.body,
      R"({"account_available":false,"local_api_key_available":false,"local_selection":null,)"
      R"("origin":")" +
          std::string(SERVICE_BASE_URL) +
          R"(","preview":null,"providers":{"cerebras":false,"nvidia":false},"selection":null,)"
          R"("test_gateway":false,"version":"0.3.0"})");

  ASSERT_EQ(save_local(R"({"selection":)" + kSelection + R"(,"api_key":")" + kKey + R"("})").status,
            200);
  auto with_local = api("GET", "/api/status", "", "");
  EXPECT_NE(
      with_local.body.find(
          R"("local_api_key_available":true,"local_selection":{"base_url":"http://127.0.0.1:8080/v1","client":"hermes","model":{"id":"local-model"}})"),
      std::string::npos)
      << with_local.body;
  // Neither the runtime key nor the local client secret may appear anywhere in the body.
  EXPECT_EQ(with_local.body.find(kKey), std::string::npos);
  EXPECT_EQ(with_local.body.find(kLocalSecret), std::string::npos);

  // An entry that belongs to another reference fails the whole report.
  const Binding key = *settings()->local_api_key;
  // Keeps the entry id but binds the record to another origin; status compares the record's
  // binding with the reference, so the whole report fails.
  Record other{1, Binding{key.entry, "compatible", "http://127.0.0.1:9999"}, SecretString(kKey)};
  vault_.put(key.entry, encode_vault_record(other).view());
  auto mismatch = api("GET", "/api/status", "", "");
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(mismatch.body, error("OS credential binding mismatch; no credential fallback"));

  // An aborted read of the local key's entry answers the local check's own message.
  vault_.inject(VaultOp::read, Fault::abort, key.entry);
  EXPECT_EQ(api("GET", "/api/status", "", "").body, error(kLocalVaultStatusFailedMessage));
}

TEST_F(StatusTest, ThePreviewHoldsThePlaceholderNeverTheLocalSecret) {
  // A hosted selection with the codex_toml client in mcp mode, so the preview is that client's
  // config text.
  commit_settings_change([](Settings& s) {
    s.selection =
        Selection{HostedProvider::cerebras, Model{"vendor/model-x", {}, {}, {}, {}, {}, {}},
                  ClientKind::codex_toml, ClientMode::mcp};
  });
  auto r = api("GET", "/api/status", "", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find(kLocalSecret), std::string::npos);
  auto report = parse_json_value(r.body);
  ASSERT_TRUE(report);
  const JsonValue* preview = report->find("preview");
  ASSERT_TRUE(preview && preview->is_string()) << r.body;
  // The URL points at the local connector's loopback port with a per-provider path, and the header
  // holds placeholder text where the secret would go.
  EXPECT_EQ(preview->as_string(),
            "# Merge into your private Codex configuration; preserve existing servers.\n"
            "[mcp_servers.vlq]\n"
            "url = \"http://127.0.0.1:18763/providers/cerebras/mcp\"\n"
            "http_headers = { Authorization = \"Bearer <local connector authentication "
            "omitted>\" }\n");
}

// A check whose blocking job ends abnormally answers the route's own text
// and no report.
TEST_F(StatusTest, AVaultJobThatDoesNotEndGivesTheCheckersMessage) {
  // These bindings get no vault entries; an absent entry passes the check unless a read fault is
  // injected for it.
  auto nvidia = new_credential_binding("nvidia", NVIDIA_API_ORIGIN);
  auto account = new_credential_binding("compatible", SERVICE_BASE_URL);
  ASSERT_TRUE(nvidia && account);
  commit_settings_change([&](Settings& s) {
    s.provider_keys.emplace(HostedProvider::nvidia, *nvidia);
    s.account = *account;
  });
  ASSERT_EQ(save_local(R"({"selection":)" + kSelection + R"(,"api_key":")" + kKey + R"("})").status,
            200);
  const std::string local_entry = settings()->local_api_key->entry;

  // Both hosted-side references share one message, while the local runtime key has its own.
  const test::Row<std::string, std::string_view> rows[] = {
      {"provider key", nvidia->entry, "OS vault status check failed"},
      {"account credential", account->entry, "OS vault status check failed"},
      {"local runtime key", local_entry, "Local runtime OS-vault status check failed"},
  };
  for (const auto& row : rows) {
    vault_.inject(VaultOp::read, Fault::abort, row.input);
    auto r = api("GET", "/api/status", "", "");
    EXPECT_EQ(r.status, 400) << row.name;
    EXPECT_EQ(r.body, error(row.expected)) << row.name;
    // Cleared after each row, so each request has exactly one failing read.
    vault_.clear_faults();
  }
  // Absent entries are no failure.
  EXPECT_EQ(api("GET", "/api/status", "", "").status, 200);
}

using HostedStatusTest = test::HostedSetupFixture;

// Through the whole hosted road: the preview is the hosted export of the
// saved selection with the placeholder, and no answer holds the account
// credential, a provider key or the connection identity (the export alone
// holds the local client secret, as its file must).
TEST_F(HostedStatusTest, ThePreviewIsTheHostedExportAndNoAnswerHoldsASecret) {
  test::ManagedDocument doc =
      test::ManagedDocument::private_for(test::kAccountA, test::kConnectionA);
  doc.client = "hermes";
  // The profile the fake hosted side serves for this selection is the document without the access
  // token and connection id.
  test::ManagedDocument profile = doc;
  profile.access_token.reset();
  profile.connection_id.reset();
  hosted_.set_profile({doc.provider, test::kModelId, doc.client, doc.mode}, profile.json());
  const std::string key_body = R"({"provider":"nvidia","secret":")" + test::kNvidiaKey + R"("})";
  struct Call {
    const char* path;
    std::string body;
  };
  // Runs in order, since each route relies on what the earlier ones saved: import, account, key,
  // then export and status, then removal and disconnect.
  const Call calls[] = {
      {"/api/import/review", doc.json()},
      {"/api/import", test::import_body(doc.json())},
      {"/api/account", test::account_body(test::kAccountA)},
      {"/api/provider-key", key_body},
      {"/api/export", ""},
      {"/api/status", ""},
      {"/api/provider-key/remove", R"({"provider":"nvidia"})"},
      {"/api/account/disconnect", R"({"local_only":false})"},
  };
  std::string preview;
  for (const Call& call : calls) {
    // Only the status call is a GET, sent with no content type.
    const bool get = std::string_view(call.path) == "/api/status";
    auto r = api(get ? "GET" : "POST", call.path, call.body, get ? "" : "application/json");
    EXPECT_EQ(r.status, 200) << call.path << ": " << r.body;
    std::string whole = r.body;
    // Headers are joined to the body, so the secret search covers both.
    for (const auto& [name, value] : r.headers) whole += name + ": " + value + "\n";
    for (const std::string& secret : {test::kAccountA, test::kNvidiaKey, test::kConnectionA}) {
      EXPECT_EQ(whole.find(secret), std::string::npos) << call.path;
    }
    if (get) {
      EXPECT_EQ(whole.find(kLocalSecret), std::string::npos);
      auto report = parse_json_value(r.body);
      ASSERT_TRUE(report && report->find("preview") && report->find("preview")->is_string());
      preview = report->find("preview")->as_string();
      // The expected preview is the hosted export of the saved selection at the default port with
      // kPreviewToken as the placeholder.
      auto expected = build_hosted_export(*settings()->selection, DEFAULT_PORT, kPreviewToken);
      ASSERT_TRUE(expected);
      EXPECT_EQ(preview, expected->content.view());
    }
  }
  // "custom:vlq" marks the file built for the hermes client chosen above.
  EXPECT_NE(preview.find("custom:vlq"), std::string::npos) << "the Hermes file";
}

}  // namespace
}  // namespace vlq
