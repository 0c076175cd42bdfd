/*
 * Tests for the routes that save or drop a hosted connection: /api/import/review, /api/import,
 * /api/account and /api/account/disconnect. Each test drives the app over HTTP through
 * HostedSetupFixture and scripts the fake service's session, revoke and profile endpoints. It then
 * checks settings.json, the in-memory settings and the vault's entries and calls. Refusal tables
 * show the checks run in a fixed order (body shape, consent, document, service) and that a refusal
 * saves nothing and asks no one. Success cases show what is saved, how an earlier credential is
 * replaced, and how the session cache follows the account.
 */
#include "setup_api/hosted_import.hpp"

#include "hosted/transport.hpp"
#include "records/import_document.hpp"
#include "server/json_body.hpp"
#include "store/credential_store.hpp"
#include "support/fixed_texts.hpp"
#include "support/hosted_setup_fixture.hpp"
#include "support/table_row.hpp"

#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace vlq {
namespace {

namespace fixed = test::fixed;

using namespace std::chrono_literals;
using test::HostedEndpoint;
using test::kAccountA;
using test::kAccountB;
using test::kConnectionA;
using test::kConnectionB;
using test::kSavedNoWarning;
using test::ManagedDocument;
using test::ScriptedAnswer;

// Every body that carries consent must match this revision exactly. Rows below show that a
// trailing space, a change of case or another revision is refused.
const std::string kRevision(fixed::HOSTED_CONSENT_REVISION);

// Returns the scripted answer with one more response header. The tests use it to add retry-after
// and location headers.
ScriptedAnswer with_header(ScriptedAnswer answer, std::string name, std::string value) {
  answer.headers.emplace_back(std::move(name), std::move(value));
  return answer;
}

// ------------------------------------------------------------ review

using ImportReviewTest = test::HostedSetupFixture;

// Review only parses the document and answers what an import would save. The first row also checks
// that the private document's credential never appears in the answer.
TEST_F(ImportReviewTest, AnswersWhatAnImportWouldSaveAndNothingSecret) {
  const std::string before = settings_file();
  ManagedDocument doc = ManagedDocument::private_for(kAccountA, kConnectionA);
  doc.model = R"({"id":")" + test::kModelId + R"(","tool_call":true,"context":8192})";
  ManagedDocument defaults;
  defaults.omit_defaults = true;
  defaults.client = "hermes";

  // The second row leaves the defaults out of the document. The answer shows mode "agent" and
  // private_bootstrap false filled in, and only the model id kept.
  const test::Row<std::string, std::string> rows[] = {
      {"private document", doc.json(),
       R"({"private_bootstrap":true,"processing_consent_revision":")" + kRevision +
           R"(","selection":{"client":"codex_toml","mode":"agent","model":{"context":8192,"id":")" +
           test::kModelId + R"(","tool_call":true},"provider":"nvidia"}})"},
      {"mode and flag left out", defaults.json(),
       R"({"private_bootstrap":false,"processing_consent_revision":")" + kRevision +
           R"(","selection":{"client":"hermes","mode":"agent","model":{"id":")" + test::kModelId +
           R"("},"provider":"nvidia"}})"},
  };
  for (const auto& row : rows) {
    auto r = api("POST", "/api/import/review", row.input);
    EXPECT_EQ(r.status, 200) << row.name;
    EXPECT_EQ(r.body, row.expected) << row.name;
  }
  // Review sends nothing to the service and leaves the file unchanged.
  EXPECT_TRUE(hosted_.requests().empty());
  EXPECT_EQ(settings_file(), before);
}

TEST_F(ImportReviewTest, Refusals) {
  ManagedDocument old_version;
  old_version.version = 2;
  ManagedDocument token_without_flag = ManagedDocument::private_for(kAccountA, kConnectionA);
  token_without_flag.omit_defaults = true;
  // A form-encoded body or an unknown key fails as invalid JSON before the document is read.
  // Version 2 fails the version check. Leaving the defaults out drops the private flag, so the
  // document carries a credential while being read as public.
  const test::Row<test::SetupBody, std::string_view> rows[] = {
      {"form-encoded",
       {"format=vlq-managed-connection", "application/x-www-form-urlencoded"},
       fixed::kInvalidLocalJsonRequest},
      {"an unknown key",
       {ManagedDocument().json().replace(1, 0, R"("extra":1,)")},
       fixed::kInvalidLocalJsonRequest},
      {"an earlier version", {old_version.json()}, fixed::kImportVersionMessage},
      {"a credential in a document read as public",
       {token_without_flag.json()},
       fixed::kImportPrivateMessage},
  };
  for (const auto& row : rows) {
    auto r = post("/api/import/review", row.input);
    EXPECT_EQ(r.status, 400) << row.name;
    EXPECT_EQ(r.body, error(row.expected)) << row.name;
    // No refusal may echo the credential back in its body.
    EXPECT_EQ(r.body.find(kAccountA), std::string::npos) << row.name;
  }
}

// ------------------------------------------------------------ import

using ManagedImportTest = test::HostedSetupFixture;

// Consent before the document, the document before the service.
TEST_F(ManagedImportTest, RefusalsInTheirOrderSaveNothingAndAskNobody) {
  const std::string before = settings_file();
  const std::size_t entries = vault_.entry_count();
  ManagedDocument invalid;
  invalid.version = 2;
  ManagedDocument token_without_flag = ManagedDocument::private_for(kAccountA, kConnectionA);
  token_without_flag.omit_defaults = true;
  const std::string doc = ManagedDocument().json();
  // Each row passes the checks before its own. Rows with an invalid document but wrong consent get
  // the consent message, which shows consent is checked first. The array form must be exactly
  // [document, acceptance, revision], and acceptance must be a JSON boolean. A credential of the
  // wrong form is refused before any session request.
  const test::Row<test::SetupBody, std::string_view> rows[] = {
      {"text/plain", {test::import_body(doc), "text/plain"}, fixed::kInvalidLocalJsonRequest},
      {"array in another order",
       {"[true," + doc + R"(,")" + kRevision + R"("])"},
       fixed::kInvalidLocalJsonRequest},
      {"array with a fourth element",
       {"[" + doc + R"(,true,")" + kRevision + R"(",1])"},
       fixed::kInvalidLocalJsonRequest},
      {"acceptance as a string",
       {test::import_body(doc, R"("true")")},
       fixed::kInvalidLocalJsonRequest},
      {"not accepted, invalid document",
       {test::import_body(invalid.json(), "false")},
       fixed::kConsentRequiredMessage},
      {"later revision, invalid document",
       {test::import_body(invalid.json(), "true", "2026-10-27-transient-v1")},
       fixed::kConsentRequiredMessage},
      {"revision with a trailing space",
       {test::import_body(doc, "true", kRevision + " ")},
       fixed::kConsentRequiredMessage},
      {"revision in upper case",
       {test::import_body(doc, "true", "2026-10-26-TRANSIENT-V1")},
       fixed::kConsentRequiredMessage},
      {"invalid document", {test::import_body(invalid.json())}, fixed::kImportVersionMessage},
      {"a credential in a document read as public",
       {test::import_body(token_without_flag.json())},
       fixed::kImportPrivateMessage},
      {"a credential of the wrong form",
       {test::import_body(ManagedDocument::private_for("vq_short", kConnectionA).json())},
       fixed::kAccountCredentialMessage},
  };
  for (const auto& row : rows) {
    auto r = post("/api/import", row.input);
    EXPECT_EQ(r.status, 400) << row.name;
    EXPECT_EQ(r.body, error(row.expected)) << row.name;
  }
  // Not one refusal reached the service, the file or the vault.
  EXPECT_TRUE(hosted_.requests().empty());
  EXPECT_EQ(settings_file(), before);
  EXPECT_EQ(vault_.entry_count(), entries);
}

TEST_F(ManagedImportTest, APublicImportSavesTheSelectionAndKeepsEverythingElse) {
  // An account binding, a provider key and a local selection exist before the import. The public
  // import must replace only the hosted selection and the consent revision.
  const Binding account = *new_credential_binding("compatible", SERVICE_BASE_URL);
  const Binding key = *new_credential_binding("nvidia", NVIDIA_API_ORIGIN);
  commit_settings_change([&](Settings& s) {
    s.account = account;
    s.provider_keys[HostedProvider::nvidia] = key;
  });
  ASSERT_EQ(
      save_local(
          R"({"selection":{"base_url":"http://127.0.0.1:8080/v1","model":{"id":"m"},"client":"hermes"}})")
          .status,
      200);

  ManagedDocument doc;
  doc.provider = "cerebras";
  doc.client = "claude_code";
  doc.mode = "mcp";
  // The array form: document, acceptance, revision.
  auto r = api("POST", "/api/import", "[" + doc.json() + R"(,true,")" + kRevision + R"("])");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kSavedNoWarning);

  const auto saved = settings();
  ASSERT_TRUE(saved->selection);
  EXPECT_EQ(saved->selection->provider, HostedProvider::cerebras);
  EXPECT_EQ(saved->selection->model.id, test::kModelId);
  EXPECT_EQ(saved->selection->client, ClientKind::claude_code);
  EXPECT_EQ(saved->selection->mode, ClientMode::mcp);
  EXPECT_EQ(saved->processing_consent_revision, kRevision);
  EXPECT_EQ(saved->account, account);
  EXPECT_EQ(saved->provider_keys.at(HostedProvider::nvidia), key);
  // The local selection saved earlier survives next to the hosted one.
  EXPECT_TRUE(saved->local_selection);
  EXPECT_TRUE(hosted_.requests().empty());
  // The file on disk equals the encoding of the settings in memory, so both were written by one
  // commit.
  EXPECT_EQ(settings_file(), encode_settings_file(*saved));
}

// A selection that cannot be committed is an error, and nothing changes in
// memory or on disk.
TEST_F(ManagedImportTest, APublicImportWhoseCommitFailsSavesNothing) {
  // Appending a space changes settings.json outside the app. The import's commit then refuses with
  // the settings-changed message and leaves the edited file, the selection and the revision as
  // they were.
  std::ofstream(dir_.path() / "data" / "settings.json", std::ios::app) << " ";
  const std::string edited = settings_file();
  auto r = api("POST", "/api/import", test::import_body(ManagedDocument().json()));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, error(fixed::kSettingsChangedMessage));
  EXPECT_EQ(settings_file(), edited);
  EXPECT_FALSE(settings()->selection);
  EXPECT_FALSE(settings()->processing_consent_revision);
}

TEST_F(ManagedImportTest, APrivateImportSavesTheAccountAndASecondOneReplacesIt) {
  auto first = api("POST", "/api/import",
                   test::import_body(ManagedDocument::private_for(kAccountA, kConnectionA).json()));
  // The first private import stores the credential under a binding for SERVICE_BASE_URL. It proves
  // the credential with one session request that sends it as a Bearer token.
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, kSavedNoWarning);
  const Binding account_a = *settings()->account;
  EXPECT_EQ(account_a.provider_id, "compatible");
  EXPECT_EQ(account_a.provider_origin, SERVICE_BASE_URL);
  EXPECT_EQ(vault_secret(account_a), kAccountA);
  EXPECT_EQ(settings()->selection->provider, HostedProvider::nvidia);
  EXPECT_EQ(settings()->processing_consent_revision, kRevision);
  const auto proofs = hosted_.requests(HostedEndpoint::account_session);
  ASSERT_EQ(proofs.size(), 1u);
  EXPECT_EQ(proofs[0].headers.first("authorization"), "Bearer " + kAccountA);

  // The replaced entry goes only once the settings name the new one, and
  // after the store lock is released.
  std::optional<std::string> file_at_removal;
  bool lock_free_at_removal = false;
  // The hook records the file and the state of the store lock at the moment the old entry is
  // removed.
  vault_.on_call([&](test::VaultOp op, const std::string& entry) {
    if (op != test::VaultOp::remove || entry != account_a.entry) return;
    file_at_removal = settings_file();
    lock_free_at_removal = store_lock_free();
  });
  ManagedDocument second = ManagedDocument::private_for(kAccountB, kConnectionB);
  second.provider = "cerebras";
  auto replaced = api("POST", "/api/import", test::import_body(second.json()));
  // The hook is cleared so that later vault calls are not recorded.
  vault_.on_call(nullptr);
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(replaced.body, kSavedNoWarning);
  const Binding account_b = *settings()->account;
  EXPECT_NE(account_b.entry, account_a.entry);
  EXPECT_EQ(vault_secret(account_b), kAccountB);
  EXPECT_FALSE(vault_.payload(account_a.entry));
  EXPECT_EQ(settings()->selection->provider, HostedProvider::cerebras);
  ASSERT_TRUE(file_at_removal);
  // At removal time the file names the new entry and no longer the old one.
  EXPECT_NE(file_at_removal->find(account_b.entry), std::string::npos);
  EXPECT_EQ(file_at_removal->find(account_a.entry), std::string::npos);
  EXPECT_TRUE(lock_free_at_removal);
}

TEST_F(ManagedImportTest, AnOldEntryTheVaultKeepsIsAWarning) {
  ASSERT_EQ(api("POST", "/api/import",
                test::import_body(ManagedDocument::private_for(kAccountA, kConnectionA).json()))
                .status,
            200);
  const Binding account_a = *settings()->account;
  // Removing the old entry fails. The import still answers 200, but with a warning, and the new
  // credential is in use while the old payload stays in the vault.
  vault_.inject(test::VaultOp::remove, test::Fault::fail, account_a.entry);
  auto r = api("POST", "/api/import",
               test::import_body(ManagedDocument::private_for(kAccountB, kConnectionB).json()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"ok":true,"warning":")" + std::string(fixed::kOldCredentialWarning) + R"("})");
  EXPECT_EQ(vault_secret(settings()->account), kAccountB);
  EXPECT_TRUE(vault_.payload(account_a.entry));
}

// ------------------------------------------------------------ account

using AccountConnectionTest = test::HostedSetupFixture;

TEST_F(AccountConnectionTest, RefusalsBeforeTheServiceIsAsked) {
  const std::string before = settings_file();
  // "vq_" plus 12 characters is 15 bytes, one short of the 16-byte credential the next test
  // accepts.
  const std::string a15 = "vq_" + std::string(12, 'a');
  const std::string space = "vq_" + std::string(10, 'a') + " " + std::string(10, 'a');
  // The first row carries both a refused consent and a malformed credential and gets the consent
  // message, so consent is checked first. An extra key or acceptance given as a string fails as
  // invalid JSON.
  const test::Row<std::string, std::string_view> rows[] = {
      {"not accepted, malformed credential", test::account_body("x", "false"),
       fixed::kConsentRequiredMessage},
      {"another revision", test::account_body(kAccountA, "true", "2026-10-26-transient-v2"),
       fixed::kConsentRequiredMessage},
      {"15 bytes", test::account_body(a15), fixed::kAccountCredentialMessage},
      {"upper-case prefix", test::account_body("VQ_" + std::string(40, 'a')),
       fixed::kAccountCredentialMessage},
      {"another prefix", test::account_body("vc_" + std::string(40, 'a')),
       fixed::kAccountCredentialMessage},
      {"a space", test::account_body(space), fixed::kAccountCredentialMessage},
      {"a tab", test::account_body(kAccountA + "\\t"), fixed::kAccountCredentialMessage},
      {"a trailing line break", test::account_body(kAccountA + "\\n"),
       fixed::kAccountCredentialMessage},
      {"an extra key", test::account_body(kAccountA).replace(1, 0, R"("selection":null,)"),
       fixed::kInvalidLocalJsonRequest},
      {"acceptance as a string", test::account_body(kAccountA, R"("true")"),
       fixed::kInvalidLocalJsonRequest},
  };
  for (const auto& row : rows) {
    auto r = api("POST", "/api/account", row.input);
    EXPECT_EQ(r.status, 400) << row.name;
    EXPECT_EQ(r.body, error(row.expected)) << row.name;
  }
  EXPECT_TRUE(hosted_.requests().empty());
  EXPECT_EQ(settings_file(), before);
}

TEST_F(AccountConnectionTest, KeepsTheSelectionAndReplacesTheEarlierCredential) {
  // "vq_" plus 13 characters is 16 bytes, the shortest length the account route accepts.
  const std::string shortest = "vq_" + std::string(13, 'z');
  // The fake service learns this credential, so its session request proves it.
  hosted_.add_account(shortest, "tenant-1", "conn-z");
  commit_settings_change([](Settings& s) {
    s.selection = Selection{HostedProvider::nvidia, Model{test::kModelId, {}, {}, {}, {}, {}, {}},
                            ClientKind::hermes, ClientMode::agent};
  });
  // No consent has been saved yet; the account route must save the revision along with the
  // credential.
  ASSERT_FALSE(settings()->processing_consent_revision);

  // The array form, with a credential of the shortest length.
  auto first =
      api("POST", "/api/account", R"([")" + shortest + R"(",true,")" + kRevision + R"("])");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, kSavedNoWarning);
  const Binding earlier = *settings()->account;
  EXPECT_EQ(vault_secret(earlier), shortest);
  EXPECT_EQ(settings()->processing_consent_revision, kRevision);
  // Saving an account keeps the selection that was already there.
  EXPECT_EQ(settings()->selection->client, ClientKind::hermes);

  auto second = api("POST", "/api/account", test::account_body(kAccountB));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(vault_secret(settings()->account), kAccountB);
  // The second credential replaces the first, and the first entry is gone from the vault.
  EXPECT_FALSE(vault_.payload(earlier.entry));
  EXPECT_EQ(settings()->selection->client, ClientKind::hermes);
  // Memory and disk agree after the replacement.
  EXPECT_EQ(settings_file(), encode_settings_file(*settings()));
}

// ------------------------------------------------------------ both

// A session that does not prove the credential saves nothing, on either
// route; the service's status is kept (a redirect's too) unless an error
// answer cannot carry it, and its retry-after never reaches the answer.
TEST_F(ManagedImportTest, SessionFailuresSaveNothing) {
  // "vq_" plus 4093 characters is 4096 bytes. It passes the form check, but the service does not
  // know it and answers 401.
  const std::string longest = "vq_" + std::string(4093, 'a');
  const std::string private_a =
      test::import_body(ManagedDocument::private_for(kAccountA, kConnectionA).json());
  struct Row {
    const char* name;
    std::string path;
    std::string body;
    std::optional<ScriptedAnswer> answer;
    std::uint16_t status;
    std::string_view message;
  };
  // 401, 429, 503, 302 and 300 pass through as the answer's status. 304 and 600 become 502. A 204
  // gives the contract message and no answer gives the unreachable message. A session proving
  // another credential gives 502. Rows without a script rely on the fake service's default
  // session. A document naming another connection than the session's gives 400.
  const Row rows[] = {
      {"import, 401 with retry-after", "/api/import", private_a,
       with_header(ScriptedAnswer::json(401, R"({"error":"no"})"), "retry-after", "120"), 401,
       fixed::kSessionRejectedMessage},
      {"account, 429 with retry-after", "/api/account", test::account_body(kAccountA),
       with_header(ScriptedAnswer::empty(429), "retry-after", "5"), 429,
       fixed::kSessionRejectedMessage},
      {"account, 503", "/api/account", test::account_body(kAccountA), ScriptedAnswer::empty(503),
       503, fixed::kSessionRejectedMessage},
      {"import, a redirect", "/api/import", private_a,
       with_header(ScriptedAnswer::empty(302), "location", "http://127.0.0.1:1/"), 302,
       fixed::kSessionRejectedMessage},
      {"account, 300", "/api/account", test::account_body(kAccountA), ScriptedAnswer::empty(300),
       300, fixed::kSessionRejectedMessage},
      {"account, 304", "/api/account", test::account_body(kAccountA), ScriptedAnswer::empty(304),
       502, fixed::kSessionRejectedMessage},
      {"import, status 600", "/api/import", private_a, ScriptedAnswer::empty(600), 502,
       fixed::kSessionRejectedMessage},
      {"account, 204", "/api/account", test::account_body(kAccountA), ScriptedAnswer::empty(204),
       502, fixed::kSessionContractMessage},
      {"import, no answer", "/api/import", private_a, ScriptedAnswer::held(), 502,
       fixed::kSessionUnreachableMessage},
      {"account, a session for another credential", "/api/account", test::account_body(kAccountA),
       hosted_.session_answer(kAccountB), 502, fixed::kSessionCheckFailedMessage},
      {"account, 4096 bytes the service does not know", "/api/account", test::account_body(longest),
       std::nullopt, 401, fixed::kSessionRejectedMessage},
      {"import, a session of another connection", "/api/import",
       test::import_body(ManagedDocument::private_for(kAccountA, kConnectionB).json()),
       std::nullopt, 400, fixed::kConnectionIdentityMessage},
  };
  const std::string before = settings_file();
  const std::size_t entries = vault_.entry_count();
  for (const Row& row : rows) {
    if (row.answer) hosted_.script(HostedEndpoint::account_session, *row.answer);
    // Each row must make exactly one session fetch, so a failure is never retried.
    const std::size_t asked = session_fetches();
    auto r = api("POST", row.path, row.body);
    EXPECT_EQ(r.status, row.status) << row.name;
    EXPECT_EQ(r.body, error(row.message)) << row.name;
    EXPECT_FALSE(r.header("retry-after")) << row.name;
    EXPECT_EQ(session_fetches(), asked + 1) << row.name;
  }
  EXPECT_EQ(settings_file(), before);
  EXPECT_EQ(vault_.entry_count(), entries);
  // No row saved an account, and the vault holds no extra entry.
  EXPECT_FALSE(settings()->account);
}

// A client that goes away does not stop a request that writes the vault:
// it runs to its end, and what it saved is referenced.
TEST_F(ManagedImportTest, AClientThatLeavesDoesNotStopTheSave) {
  struct Row {
    const char* name;
    std::string path;
    std::string body;
    // A reference is enough because it binds to kAccountA or kAccountB, which outlive the table.
    const std::string& secret;
  };
  const Row rows[] = {
      {"import", "/api/import",
       test::import_body(ManagedDocument::private_for(kAccountA, kConnectionA).json()), kAccountA},
      {"account", "/api/account", test::account_body(kAccountB), kAccountB},
  };
  for (const Row& row : rows) {
    ScriptedAnswer slow = hosted_.session_answer(row.secret);
    // An 800 ms delay on the first piece of the session answer lets the client close before the
    // service has answered.
    slow.pieces.at(0).delay = 800ms;
    hosted_.script(HostedEndpoint::account_session, std::move(slow));
    {
      test::RawClient client(app_port());
      // The request is written by hand with the UI token, so the connection can be reset without
      // reading the answer.
      client.send("POST " + row.path + " HTTP/1.1\r\nHost: 127.0.0.1:18763\r\nX-Vlq-Ui-Token: " +
                  test::kToken + "\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(row.body.size()) + "\r\n\r\n" + row.body);
      client.reset();
    }
    // eventually polls until the saved account's vault entry holds this row's secret, proving the
    // request finished after its client left.
    EXPECT_TRUE(test::eventually([&] { return vault_secret(settings()->account) == row.secret; }))
        << row.name;
  }
}

// ------------------------------------------------------------ disconnect

class DisconnectTest : public test::HostedSetupFixture {
 protected:
  // Connects kAccountA through its route.
  void connect() {
    auto r = api("POST", "/api/account", test::account_body(kAccountA));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  test::RawResponse disconnect(bool local_only) {
    return api("POST", "/api/account/disconnect",
               std::string(R"({"local_only":)") + (local_only ? "true" : "false") + "}");
  }
  // The disconnect reply always reports an uncancelled subscription and ok true. Only
  // server_revocation_confirmed varies.
  static std::string reply(bool confirmed) {
    return std::string(R"({"billing_subscription_cancelled":false,"ok":true,)") +
           R"("server_revocation_confirmed":)" + (confirmed ? "true" : "false") + "}";
  }
  std::size_t revocations() const {
    return hosted_.requests(HostedEndpoint::account_revoke).size();
  }
  // Connects kAccountA, saves the NVIDIA key and sends one provider request,
  // which caches a session; gives the session fetches so far.
  std::size_t connect_with_a_cached_session() {
    connect();
    EXPECT_EQ(api("POST", "/api/provider-key",
                  R"({"provider":"nvidia","secret":")" + test::kNvidiaKey + R"("})")
                  .status,
              200);
    EXPECT_EQ(provider_call("nvidia").status, 200);
    return session_fetches();
  }
};

TEST_F(DisconnectTest, WhatTheServiceAnswersDecides) {
  struct Row {
    const char* name;
    bool local_only;
    std::optional<ScriptedAnswer> answer;
    std::uint16_t status;
    std::string body;  // "" for the confirmed or local-only reply
    bool removed;
  };
  // A revoke answer of 204, 200 or 401 lets the removal go ahead with a confirmed reply. 403, 500
  // and 307 keep their status, while 304 and 999 become 502; all of these keep the account. No
  // answer gives the unconfirmed message. A local-only disconnect sends nothing, removes the
  // account and reports confirmed false.
  const Row rows[] = {
      {"204", false, ScriptedAnswer::empty(204), 200, reply(true), true},
      {"200 with a body", false, ScriptedAnswer::json(200, R"({"revoked":true})"), 200, reply(true),
       true},
      {"401", false, ScriptedAnswer::json(401, "{}"), 200, reply(true), true},
      {"403", false, ScriptedAnswer::empty(403), 403, error(fixed::kRevocationRefusedMessage),
       false},
      {"500", false, ScriptedAnswer::json(500, "{}"), 500, error(fixed::kRevocationRefusedMessage),
       false},
      {"a redirect", false,
       with_header(ScriptedAnswer::empty(307), "location", "http://127.0.0.1:1/"), 307,
       error(fixed::kRevocationRefusedMessage), false},
      {"304", false, ScriptedAnswer::empty(304), 502, error(fixed::kRevocationRefusedMessage),
       false},
      {"999", false, ScriptedAnswer::empty(999), 502, error(fixed::kRevocationRefusedMessage),
       false},
      {"no answer", false, ScriptedAnswer::held(), 502, error(fixed::kRevocationUnconfirmedMessage),
       false},
      {"local only", true, std::nullopt, 200, reply(false), true},
  };
  for (const Row& row : rows) {
    // The previous row left no account, either by removing it or through the local cleanup below,
    // so connect starts from an empty state.
    connect();
    const Binding account = *settings()->account;
    const std::size_t before = revocations();
    if (row.answer) hosted_.script(HostedEndpoint::account_revoke, *row.answer);

    auto r = disconnect(row.local_only);
    EXPECT_EQ(r.status, row.status) << row.name;
    EXPECT_EQ(r.body, row.body) << row.name;
    EXPECT_FALSE(r.header("retry-after")) << row.name;
    const auto sent = hosted_.requests(HostedEndpoint::account_revoke);
    // An online disconnect sends exactly one revoke request, with the credential as a Bearer token
    // and an empty body.
    ASSERT_EQ(sent.size(), before + (row.local_only ? 0 : 1)) << row.name;
    if (!row.local_only) {
      EXPECT_EQ(sent.back().headers.first("authorization"), "Bearer " + kAccountA) << row.name;
      EXPECT_EQ(sent.back().body, "") << row.name;
    }
    // The account, the consent revision and the vault entry go together or stay together.
    EXPECT_EQ(settings()->account.has_value(), !row.removed) << row.name;
    EXPECT_EQ(settings()->processing_consent_revision.has_value(), !row.removed) << row.name;
    EXPECT_EQ(vault_.payload(account.entry).has_value(), !row.removed) << row.name;
    EXPECT_EQ(settings_file(), encode_settings_file(*settings())) << row.name;
    if (!row.removed) {
      // A kept account is removed locally so the next row can connect again.
      ASSERT_EQ(disconnect(true).status, 200) << row.name;
    }
  }
}

TEST_F(DisconnectTest, WithoutAnAccountOnlyTheCacheIsEmptied) {
  // With no account, both modes answer an unconfirmed reply. They read nothing from the vault and
  // send nothing to the service.
  const int reads = vault_.calls(test::VaultOp::read);
  for (bool local_only : {false, true}) {
    auto r = disconnect(local_only);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, reply(false));
  }
  EXPECT_EQ(vault_.calls(test::VaultOp::read), reads);
  EXPECT_TRUE(hosted_.requests().empty());
}

TEST_F(DisconnectTest, AMissingVaultEntry) {
  connect();
  const Binding account = *settings()->account;
  // The vault entry is deleted while settings still name it.
  ASSERT_TRUE(delete_vault_credential(vault_, account));

  // Online: the credential cannot be read, so nothing is sent and the
  // reference stays.
  auto online = disconnect(false);
  EXPECT_EQ(online.status, 400);
  EXPECT_EQ(online.body, error(fixed::kCredentialMissingMessage));
  EXPECT_EQ(settings()->account, account);

  // Local only: the credential is not read, and the absent entry counts as
  // deleted.
  auto local = disconnect(true);
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.body, reply(false));
  EXPECT_FALSE(settings()->account);
  EXPECT_EQ(revocations(), 0u);
}

// Every refusal leaves the connected account saved.
TEST_F(DisconnectTest, BodyRefusals) {
  connect();
  const test::Row<test::SetupBody, std::string_view> rows[] = {
      {"empty object", {"{}"}, fixed::kInvalidLocalJsonRequest},
      {"local_only as a string", {R"({"local_only":"true"})"}, fixed::kInvalidLocalJsonRequest},
      {"an extra key", {R"({"local_only":true,"all":true})"}, fixed::kInvalidLocalJsonRequest},
      {"text/plain", {R"({"local_only":true})", "text/plain"}, fixed::kInvalidLocalJsonRequest},
  };
  for (const auto& row : rows) {
    auto r = post("/api/account/disconnect", row.input);
    EXPECT_EQ(r.status, 400) << row.name;
    EXPECT_EQ(r.body, error(row.expected)) << row.name;
  }
  EXPECT_TRUE(settings()->account);
  // The one-element array form.
  EXPECT_EQ(api("POST", "/api/account/disconnect", "[true]").body, reply(false));
}

// After the revocation, the removal still refuses when the saved account is
// no longer the one this request started from, or the file changed.
TEST_F(DisconnectTest, TheRemovalAfterTheRevocationCanStillRefuse) {
  // A second binding that the meanwhile step can save in place of the connected account.
  const Binding other = *new_credential_binding("compatible", SERVICE_BASE_URL);
  struct Row {
    const char* name;
    std::function<void()> meanwhile;  // runs while the account credential is read
    std::string_view message;
  };
  const Row rows[] = {
      {"another account saved meanwhile",
       [&] { commit_settings_change([&](Settings& s) { s.account = other; }); },
       fixed::kAccountChangedWhileDisconnectingMessage},
      {"settings.json edited by hand",
       [&] { std::ofstream(dir_.path() / "data" / "settings.json", std::ios::app) << " "; },
       fixed::kSettingsChangedBeforeRemovalMessage},
  };
  for (const Row& row : rows) {
    connect();
    const Binding account = *settings()->account;
    const std::size_t before = revocations();
    hosted_.script(HostedEndpoint::account_revoke, ScriptedAnswer::empty(204));
    bool done = false;
    // The hook fires once, on the first read of the account's entry. That read comes before the
    // revoke request, so the change lands before the removal.
    vault_.on_call([&](test::VaultOp op, const std::string& entry) {
      if (op != test::VaultOp::read || entry != account.entry || done) return;
      done = true;
      row.meanwhile();
    });
    auto r = disconnect(false);
    vault_.on_call(nullptr);
    EXPECT_EQ(r.status, 400) << row.name;
    EXPECT_EQ(r.body, error(row.message)) << row.name;
    // The revoke was still sent, but the account and its vault entry were both kept.
    EXPECT_EQ(revocations(), before + 1) << row.name;
    EXPECT_TRUE(settings()->account) << row.name;
    EXPECT_TRUE(vault_.payload(account.entry)) << row.name;
  }
}

// A disconnection whose removal fails leaves the account saved, and its
// cached session in use.
TEST_F(DisconnectTest, ARemovalThatFailsKeepsTheSessionCache) {
  const std::size_t fetched = connect_with_a_cached_session();
  const Binding account = *settings()->account;
  // The removal fails for a local-only disconnect. The answer is 400 with the store's delete
  // message, and the account stays saved.
  vault_.inject(test::VaultOp::remove, test::Fault::fail, account.entry);
  auto r = disconnect(true);
  vault_.clear_faults();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, error("OS credential store delete failed"));
  EXPECT_EQ(settings()->account, account);
  ASSERT_EQ(provider_call("nvidia").status, 200);
  // No new session fetch was made, so the session cached before the failed removal is still used.
  EXPECT_EQ(session_fetches(), fetched) << "the cached session still serves";
}

// No session or envelope cached for the account outlives it: after a
// disconnection, the same account saved again needs a fresh session.
TEST_F(DisconnectTest, EmptiesTheSessionCache) {
  const std::size_t fetched = connect_with_a_cached_session();
  ASSERT_EQ(provider_call("nvidia").status, 200);
  ASSERT_EQ(session_fetches(), fetched) << "the cached session serves";

  const Binding account = *settings()->account;
  ASSERT_EQ(disconnect(true).status, 200);
  // The same binding and secret are saved again, together with consent, as if the account had
  // never left.
  ASSERT_TRUE(create_vault_credential(vault_, account, SecretString(kAccountA)));
  commit_settings_change([&](Settings& s) {
    s.account = account;
    s.processing_consent_revision = kRevision;
  });
  ASSERT_EQ(provider_call("nvidia").status, 200);
  // One more fetch is made because the disconnection emptied the cache, even though the account is
  // the same.
  EXPECT_EQ(session_fetches(), fetched + 1);
}

}  // namespace
}  // namespace vlq
