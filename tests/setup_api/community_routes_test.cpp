/*
 * Drives the community connection endpoints through the application fixture: a read-only document
 * check, import, bearer key, status, export and removal. The fixture aims hosted routing at a fake
 * service and keeps credentials in a fake vault. document and import_body build request bodies as
 * JSON text, so single keys can be added, repeated or mistyped. Tests compare status and exact
 * body, then check what reached the fake service, how many vault entries exist beyond start-up,
 * and what settings hold. Faults injected into vault operations and hooks on vault calls drive the
 * failure cases and the races with concurrent commits.
 */
#include "setup_api/community_routes.hpp"

#include "base/constants.hpp"
#include "export/client_export.hpp"
#include "hosted/community_session.hpp"
#include "platform/files.hpp"
#include "records/community_document.hpp"
#include "records/json_write.hpp"
#include "records/settings_validation.hpp"
#include "server/json_body.hpp"
#include "store/community_connections.hpp"
#include "store/credential_store.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_hosted_service.hpp"
#include "support/fixed_texts.hpp"
#include "support/store_fixture.hpp"
#include "support/table_row.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace vlq {
namespace {

namespace fixed = test::fixed;

using namespace std::chrono_literals;
using test::Fault;
using test::HostedEndpoint;
using test::kLocalSecret;
using test::ScriptedAnswer;
using test::VaultOp;

// Community tokens are vc_ followed by 40 characters; the refusal table shows that a vq_ prefix is
// refused as the wrong form.
const std::string kToken = "vc_" + std::string(40, 'a');
const std::string kOtherToken = "vc_" + std::string(40, 'b');
const std::string kHostKey = "host-key-0123456789";

// The tenant and connection id are set here because document copies the connection id into its
// gateway object.
community::Selection offering(const std::string& id = "offer-1") {
  community::Selection o = test::sample_offering(id);
  o.tenant = "tenant-1";
  o.connection_id = "conn-1";
  return o;
}

// Compact JSON as the server writes it, so expected bodies compare byte for byte.
std::string offering_json(const community::Selection& o) {
  return write_json_compact(community_selection_to_value(o));
}

// A community connection document for `o` carrying `token`; `gateway_extra`
// is JSON text added inside the gateway object.
std::string document(const community::Selection& o, const std::string& token = kToken,
                     const std::string& origin = std::string(SERVICE_BASE_URL),
                     const std::string& gateway_extra = "") {
  // gateway_extra lands just before the gateway's closing brace, so it must begin with a comma.
  return R"({"format":"vlq-community-connection","version":4,"community":)" + offering_json(o) +
         R"(,"gateway":{"origin":")" + origin + R"(","audience":")" +
         std::string(SERVICE_BASE_URL) + R"(/connect/community","access_token":")" + token +
         R"(","connection_id":")" + o.connection_id + "\"" + gateway_extra +
         R"(},"processing_consent_revision":")" + std::string(fixed::COMMUNITY_CONSENT_REVISION) +
         R"(","private_bootstrap":true})";
}

// accepted is raw JSON text, so rows can pass false or a quoted string to test its type.
std::string import_body(const std::string& doc, const std::string& accepted = "true") {
  return R"({"document":)" + doc + R"(,"accepted":)" + accepted + "}";
}

// The application with its routing aimed at the fake hosted service, which
// holds kToken for offering().
class CommunityRoutesTest : public test::AppFixture {
 protected:
  // Session and revoke limits of 1500 ms bound how long a request waits on the fake service;
  // base_entries_ is taken after start-up, so entries counts only what the tests add.
  void SetUp() override {
    AppFixture::SetUp();
    HostedLimits limits;
    limits.community_session_time = 1500ms;
    limits.community_revoke_time = 1500ms;
    aim_routing_at(hosted_.origin(), limits);
    hosted_.add_community_session(kToken, offering());
    base_entries_ = vault_.entry_count();
  }

  // The vault entries beside the one start-up made for the local client
  // secret.
  std::size_t entries() const { return vault_.entry_count() - base_entries_; }

  test::RawResponse import(const community::Selection& o, const std::string& token = kToken) {
    return api("POST", "/api/community/import", import_body(document(o, token)));
  }
  void import_ok(const community::Selection& o, const std::string& token = kToken) {
    const auto r = import(o, token);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.body, R"({"ok":true})");
  }
  test::RawResponse save_key(const std::string& offering_id, const std::string& secret) {
    return api("POST", "/api/community/key",
               R"({"offering_id":")" + offering_id + R"(","secret":")" + secret + R"("})");
  }
  // offering() imported anew with kToken, its bearer key kHostKey saved.
  CommunitySaved fresh_connection_with_key() {
    // The reset clears earlier scripts and recorded requests, so the session for kToken must be
    // added again.
    hosted_.reset();
    hosted_.add_community_session(kToken, offering());
    import_ok(offering());
    EXPECT_EQ(save_key("offer-1", kHostKey).status, 200);
    // A clone, because saved returns a reference into a snapshot that the next call replaces.
    return clone_community_saved(saved());
  }
  // The snapshot is kept in a member so the returned reference stays valid until the next call; at
  // throws when the offering is not saved.
  const CommunitySaved& saved(const std::string& offering_id = "offer-1") {
    snapshot_ = settings();
    return snapshot_->community.at(offering_id);
  }
  // nullopt when the binding's entry cannot be loaded from the vault.
  std::optional<std::string> secret_of(const Binding& binding) {
    auto secret = load_vault_secret(vault_, binding);
    if (!secret) return std::nullopt;
    return std::string(secret->view());
  }
  bool in_vault(const Binding& binding) { return vault_.payload(binding.entry).has_value(); }
  // Whether settings.json still reads as settings.
  bool settings_file_reads() {
    // Reads the file bytes afresh, so a test can tell that a refused encoding left them readable.
    auto bytes = read_file(dir_.path() / "data" / "settings.json");
    return bytes && deserialize_settings(*bytes).has_value();
  }
  // Appending a space changes the file's bytes while it still reads as the same JSON, so the next
  // commit sees a change made outside the program.
  void change_settings_file() {
    std::ofstream(dir_.path() / "data" / "settings.json", std::ios::app) << " ";
  }

  test::FakeHostedService hosted_;
  std::shared_ptr<const Settings> snapshot_;
  std::size_t base_entries_ = 0;
};

// A refusal answered as the whole JSON body `answer`, or as plain text
// beginning with `answer` (the standard body rejection).
void expect_answer(const test::RawResponse& r, std::uint16_t status, const std::string& answer,
                   bool plain_text) {
  EXPECT_EQ(r.status, status);
  if (plain_text) {
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(r.body.starts_with(answer)) << r.body;
  } else {
    EXPECT_EQ(r.body, answer);
  }
}

// ------------------------------------------------------------------ review

TEST_F(CommunityRoutesTest, ReviewAnswersTheOfferingAndTheRevision) {
  community::Selection o = offering();
  o.context.reset();
  o.price = JsonValue::string("free");
  std::string doc = document(o);
  // An unknown key inside the offering is skipped and not answered.
  doc.insert(doc.find(R"("community":{)") + 13, R"("zz_extra":1,)");
  const int calls = vault_.total_calls();
  const auto r = api("POST", "/api/community/review", doc);
  EXPECT_EQ(r.status, 200);
  // The answer carries the consent revision and the offering as the document gives it, without the
  // unknown key.
  EXPECT_EQ(r.body, R"({"processing_consent_revision":"2026-11-02-community-v1","selection":)" +
                        offering_json(o) + "}");
  // The removed context is answered as an explicit null rather than left out.
  EXPECT_NE(r.body.find(R"("context":null)"), std::string::npos);
  EXPECT_EQ(r.body.find(kToken), std::string::npos);
  EXPECT_TRUE(hosted_.requests().empty());
  // This endpoint only reads the document: no service request and no vault call.
  EXPECT_EQ(vault_.total_calls(), calls);
}

TEST_F(CommunityRoutesTest, ReviewRefusals) {
  const std::string invalid_json(fixed::kInvalidLocalJsonRequest);
  community::Selection bad_offering = offering();
  bad_offering.base_url = "http://host.example/v1";
  const std::string doc = document(offering());
  std::string format_twice = doc;
  // Placed right after the outer brace, so format appears twice.
  format_twice.insert(1, R"("format":"vlq-community-connection",)");
  struct Row {
    const char* name;
    std::string body;
    std::string content_type;
    std::string message;
  };
  // Strict parsing refuses unknown keys in either object, repeated keys, trailing values, the
  // wrong content type and an extra wrapper, all with one generic message; only a readable
  // document reaches the offering, origin and token checks.
  const Row rows[] = {
      {"extra key in the gateway",
       document(offering(), kToken, std::string(SERVICE_BASE_URL), R"(,"extra":1)"),
       "application/json", invalid_json},
      {"extra key in the document", doc.substr(0, doc.size() - 1) + R"(,"extra":1})",
       "application/json", invalid_json},
      {"repeated key", format_twice, "application/json", invalid_json},
      {"two documents", doc + doc, "application/json", invalid_json},
      {"not a JSON content type", doc, "text/plain", invalid_json},
      {"wrapped in another object", R"({"document":)" + doc + "}", "application/json",
       invalid_json},
      {"offering invalid", document(bad_offering), "application/json",
       std::string(fixed::kCommunityUnsupportedMessage)},
      {"gateway origin of a test gateway",
       document(offering(), kToken, "http://127.0.0.1:" + std::to_string(hosted_.port())),
       "application/json", std::string(fixed::kCommunityDocumentMessage)},
      {"token of the wrong form", document(offering(), "vq_" + std::string(40, 'a')),
       "application/json", std::string(fixed::kCommunityTokenInvalidMessage)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = api("POST", "/api/community/review", row.body, row.content_type);
    // Each refusal is a 400 whose JSON error carries the row's message.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, error(row.message));
  }
}

// ------------------------------------------------------------------ import

TEST_F(CommunityRoutesTest, ImportSavesTheOfferingWithItsTokenInTheVault) {
  import_ok(offering());
  const CommunitySaved& s = saved();
  EXPECT_EQ(s.selection, offering());
  // An imported offering is saved under the compatible provider at the service origin, with no
  // bearer key until one is saved.
  EXPECT_EQ(s.account.provider_id, "compatible");
  EXPECT_EQ(s.account.provider_origin, SERVICE_BASE_URL);
  EXPECT_FALSE(s.provider_key);
  // The token is stored in the vault entry that the account binding names.
  EXPECT_EQ(secret_of(s.account), kToken);
  EXPECT_EQ(entries(), 1u);
  const auto sessions = hosted_.requests(HostedEndpoint::community_session);
  ASSERT_EQ(sessions.size(), 1u);
  // The import checks the token once against the service, sent as a bearer credential.
  EXPECT_EQ(sessions[0].headers.first("authorization"), "Bearer " + kToken);
}

TEST_F(CommunityRoutesTest, TheSavedOfferingIsTheDocumentsNotTheSessions) {
  community::Selection renamed = offering();
  renamed.provider_name = "Renamed by the service";
  hosted_.reset();
  hosted_.add_community_session(kToken, renamed);
  import_ok(offering());
  // The document's offering is what is saved; the session's different name is not adopted.
  EXPECT_EQ(saved().selection.provider_name, offering().provider_name);
}

TEST_F(CommunityRoutesTest, ImportRefusalsBeforeAnythingIsSaved) {
  community::Selection bad = offering();
  bad.tenant = "bad tenant";
  struct Row {
    const char* name;
    std::string body;
    std::optional<ScriptedAnswer> session;  // a scripted session answer
    std::uint16_t status;
    std::string message;
    // Rows whose asks_service is false are refused before the service is contacted.
    bool asks_service;
  };
  const Row rows[] = {
      {"not approved", import_body(document(offering()), "false"), std::nullopt, 400,
       std::string(fixed::kApproveCommunityMessage), false},
      {"approval missing", R"({"document":)" + document(offering()) + "}", std::nullopt, 400,
       std::string(fixed::kInvalidLocalJsonRequest), false},
      {"approval as a string", import_body(document(offering()), R"("true")"), std::nullopt, 400,
       std::string(fixed::kInvalidLocalJsonRequest), false},
      {"document invalid", import_body(document(bad)), std::nullopt, 400,
       std::string(fixed::kCommunityIdentityMessage), false},
      {"service refuses the token", import_body(document(offering())),
       ScriptedAnswer::json(403, R"({"error":{"message":"Offering withdrawn by its host"}})"), 403,
       "Offering withdrawn by its host", true},
      {"token unknown to the service", import_body(document(offering(), kOtherToken)), std::nullopt,
       401, "Unknown or revoked community token", true},
      {"session for another offering", import_body(document(offering("offer-2"))), std::nullopt,
       400, std::string(fixed::kCommunityChangedMessage), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hosted_.reset();
    hosted_.add_community_session(kToken, offering());
    // The scripted answer takes the place of the fake's own session answer for this row.
    if (row.session) hosted_.script(HostedEndpoint::community_session, *row.session);
    const auto r = api("POST", "/api/community/import", row.body);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, error(row.message));
    EXPECT_EQ(hosted_.requests().size(), row.asks_service ? 1u : 0u);
    EXPECT_EQ(entries(), 0u);
    // Every refusal leaves no vault entry and no saved connection.
    EXPECT_TRUE(settings()->community.empty());
  }
}

TEST_F(CommunityRoutesTest, ImportAsAnArrayOfDocumentAndApproval) {
  // The body may also be a two-element array of document and approval.
  const auto r = api("POST", "/api/community/import", "[" + document(offering()) + ",true]");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(settings()->community.size(), 1u);
}

// Re-importing replaces the token entry; the bearer key stays only while
// the key would still go to the same host in the same way.
TEST_F(CommunityRoutesTest, ReimportCarriesTheKeyOverOnlyForTheSameDestination) {
  struct Row {
    const char* name;
    std::function<void(community::Selection&)> change;
    bool key_kept;
  };
  // Display fields may change with the key kept; a new base_url, provider_id or auth_mode drops
  // it.
  const Row rows[] = {
      {"nothing changed", [](auto&) {}, true},
      {"provider name", [](auto& o) { o.provider_name = "New name"; }, true},
      {"capabilities", [](auto& o) { o.capabilities = JsonValue::boolean(true); }, true},
      {"price revision", [](auto& o) { o.price_revision_id = "rev-9"; }, true},
      {"base_url", [](auto& o) { o.base_url = "https://host.example/v2"; }, false},
      {"provider_id", [](auto& o) { o.provider_id = "other-host"; }, false},
      {"auth_mode", [](auto& o) { o.auth_mode = "none"; }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CommunitySaved before = fresh_connection_with_key();

    community::Selection changed = offering();
    row.change(changed);
    // The fake still holds kToken for the old offering; the re-import uses kOtherToken with the
    // changed one.
    hosted_.add_community_session(kOtherToken, changed);
    // The earlier entries are deleted once the store lock is released.
    bool lock_free_at_removal = false;
    // Records whether the store lock was free when the earlier token entry was removed.
    vault_.on_call([&](VaultOp op, const std::string& entry) {
      if (op == VaultOp::remove && entry == before.account.entry) {
        lock_free_at_removal = store_lock_free();
      }
    });
    import_ok(changed, kOtherToken);
    vault_.on_call(nullptr);
    EXPECT_TRUE(lock_free_at_removal);

    const CommunitySaved& after = saved();
    EXPECT_EQ(after.selection, changed);
    // The re-import writes a new token entry rather than overwriting the old one.
    EXPECT_NE(after.account.entry, before.account.entry);
    EXPECT_EQ(secret_of(after.account), kOtherToken);
    EXPECT_FALSE(in_vault(before.account)) << "the earlier token entry is deleted";
    if (row.key_kept) {
      EXPECT_EQ(after.provider_key, before.provider_key);
      EXPECT_EQ(secret_of(*before.provider_key), kHostKey);
    } else {
      EXPECT_FALSE(after.provider_key);
      EXPECT_FALSE(in_vault(*before.provider_key)) << "the dropped key entry is deleted";
    }
    // Two entries when both token and key remain, one for the token alone.
    EXPECT_EQ(entries(), row.key_kept ? 2u : 1u);

    // Forgotten locally, so the next row imports offer-1 onto empty settings.
    ASSERT_EQ(api("POST", "/api/community/remove", R"({"offering_id":"offer-1","local_only":true})")
                  .status,
              200);
  }
}

TEST_F(CommunityRoutesTest, ImportWhoseCommitFailsTakesItsEntryOutAgain) {
  import_ok(offering());
  const Settings before = *settings();
  change_settings_file();
  const auto r = import(offering());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, error(fixed::kSettingsChangedMessage));
  // The failed commit leaves settings as they were and takes out the entry this import wrote, so
  // only the earlier token entry remains.
  EXPECT_EQ(*settings(), before);
  EXPECT_EQ(entries(), 1u);
  EXPECT_TRUE(in_vault(before.community.at("offer-1").account));
}

TEST_F(CommunityRoutesTest, ImportWhoseVaultWriteFailsChangesNothing) {
  // A refused write gives the vault's message; an aborted job gives the import's own.
  vault_.inject(VaultOp::write, Fault::fail);
  EXPECT_EQ(import(offering()).body, error("OS credential store write failed"));
  vault_.clear_faults();
  vault_.inject(VaultOp::write, Fault::abort);
  EXPECT_EQ(import(offering()).body, error(fixed::kCommunityVaultWriteFailedMessage));
  EXPECT_TRUE(settings()->community.empty());
  EXPECT_EQ(entries(), 0u);
}

// A document that reads may still nest too deep for the settings file,
// which holds the offering three levels further in: the commit refuses it
// and the settings stay readable.
TEST_F(CommunityRoutesTest, AnOfferingTooDeepForTheSettingsFileIsNotSaved) {
  community::Selection deep = offering();
  JsonValue nested = JsonValue::empty_array();
  // Starting from one empty array and wrapping it 123 times gives 124 nested arrays.
  for (int depth = 1; depth < 124; ++depth) {
    JsonValue outer = JsonValue::empty_array();
    outer.push_back(std::move(nested));
    nested = std::move(outer);
  }
  deep.capabilities = std::move(nested);
  // The read-only endpoint accepts this document, so the refusal below comes from encoding the
  // settings, not from reading the document.
  ASSERT_EQ(api("POST", "/api/community/review", document(deep)).status, 200);
  const auto r = import(deep);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, error(fixed::kSettingsEncodeMessage));
  EXPECT_EQ(entries(), 0u);
  EXPECT_TRUE(settings()->community.empty());
  EXPECT_TRUE(settings_file_reads());
}

TEST_F(CommunityRoutesTest, AFailedCleanupOfTheEarlierTokenIsReportedButTheImportStands) {
  // A deletion the vault refuses gives the vault's message; one whose job
  // does not end, the import's own.
  const test::Row<Fault, std::string> rows[] = {
      {"refused", Fault::fail, "OS credential store delete failed"},
      {"job did not end", Fault::abort, std::string(fixed::kCommunityCleanupFailedMessage)},
  };
  import_ok(offering());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Binding old = saved().account;
    // The fault hits only the earlier token entry, so the new token is still written and
    // committed.
    vault_.inject(VaultOp::remove, row.input, old.entry);
    const auto r = import(offering());
    vault_.clear_faults();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, error(row.expected));
    // The import stands: the new entry is saved and status still lists the offering despite the
    // 400.
    EXPECT_NE(saved().account.entry, old.entry);
    const auto status = api("GET", "/api/community/status", "", "");
    EXPECT_NE(status.body.find(R"("offering_id":"offer-1")"), std::string::npos) << status.body;
  }

  // An earlier token entry already gone counts as deleted.
  vault_.clear_faults();
  ASSERT_TRUE(delete_vault_credential(vault_, saved().account));
  import_ok(offering());
}

// -------------------------------------------------------------- bearer key

TEST_F(CommunityRoutesTest, KeyFormAndOfferingRefusals) {
  community::Selection open = offering("offer-open");
  open.auth_mode = "none";
  hosted_.add_community_session(kOtherToken, open);
  import_ok(offering());
  import_ok(open, kOtherToken);
  const int writes = vault_.calls(VaultOp::write);

  const std::string form(fixed::kBearerCredentialFormMessage);
  struct Row {
    const char* name;
    std::string offering_id;
    std::string secret;  // JSON string contents
    std::string message;
  };
  // The secret's form is checked first, then the offering lookup, then whether the offering takes
  // a key. So an unknown id with an empty secret still gets the form message, and ids in another
  // case count as never imported.
  const Row rows[] = {
      {"empty", "offer-1", "", form},
      {"4097 bytes", "offer-1", std::string(4097, 'k'), form},
      // 4096 bytes pass the form, but no vault payload holds them.
      {"4096 bytes", "offer-1", std::string(4096, 'k'), "OS credential store write failed"},
      {"a space", "offer-1", "key with-space", form},
      {"a tab", "offer-1", "key\\twith-tab", form},
      {"non-ASCII", "offer-1", "key-\u00e9", form},
      {"form first, before the lookup", "never-imported", "", form},
      {"never imported", "never-imported", kHostKey,
       std::string(fixed::kImportCommunityFirstMessage)},
      {"id in another case", "OFFER-1", kHostKey, std::string(fixed::kImportCommunityFirstMessage)},
      {"auth mode none", "offer-open", kHostKey, std::string(fixed::kNoCredentialRequiredMessage)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = save_key(row.offering_id, row.secret);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, error(row.message));
  }
  EXPECT_EQ(vault_.calls(VaultOp::write), writes);
  // Without the secret member the body does not decode, and it gets the generic JSON message.
  EXPECT_EQ(api("POST", "/api/community/key", R"({"offering_id":"offer-1"})").body,
            error(fixed::kInvalidLocalJsonRequest));
}

TEST_F(CommunityRoutesTest, KeySaveReplacesTheEarlierKey) {
  import_ok(offering());
  const CommunitySaved before = clone_community_saved(saved());
  // 2000 bytes lie within the form's limit and fit a vault payload.
  const std::string longest(2000, 'k');
  ASSERT_EQ(save_key("offer-1", longest).body, R"({"ok":true})");
  const Binding first = *saved().provider_key;
  EXPECT_EQ(first.provider_id, "compatible");
  // The key is bound to the offering's host origin, not to the service origin that the token uses.
  EXPECT_EQ(first.provider_origin, "https://host.example");
  EXPECT_EQ(saved().selection, before.selection);
  // Saving a key leaves the offering and its token binding untouched.
  EXPECT_EQ(saved().account, before.account);
  EXPECT_EQ(secret_of(first), longest);

  // As an array; the earlier key entry is deleted after the commit, once
  // the store lock is released.
  bool lock_free_at_removal = false;
  vault_.on_call([&](VaultOp op, const std::string& entry) {
    if (op == VaultOp::remove && entry == first.entry) lock_free_at_removal = store_lock_free();
  });
  // The array form of the same body: offering id, then secret.
  ASSERT_EQ(api("POST", "/api/community/key", R"(["offer-1",")" + kHostKey + R"("])").body,
            R"({"ok":true})");
  vault_.on_call(nullptr);
  const Binding second = *saved().provider_key;
  EXPECT_NE(second.entry, first.entry);
  EXPECT_FALSE(in_vault(first));
  EXPECT_TRUE(lock_free_at_removal);
  // The token entry plus the current key; the replaced key entry is gone.
  EXPECT_EQ(entries(), 2u);

  // A commit that fails takes the new entry out; the earlier key stays.
  change_settings_file();
  EXPECT_EQ(save_key("offer-1", kHostKey + "x").body, error(fixed::kSettingsChangedMessage));
  // The refused commit leaves the second key saved and removes the entry it had just written.
  EXPECT_EQ(*saved().provider_key, second);
  EXPECT_EQ(entries(), 2u);
}

TEST_F(CommunityRoutesTest, AKeyWhoseEarlierEntryIsGoneIsStillSaved) {
  import_ok(offering());
  ASSERT_EQ(save_key("offer-1", kHostKey).status, 200);
  ASSERT_TRUE(delete_vault_credential(vault_, *saved().provider_key));
  // A missing earlier key entry counts as deleted, so the new key is saved.
  EXPECT_EQ(save_key("offer-1", kHostKey).body, R"({"ok":true})");
}

// ------------------------------------------------------------------ status

TEST_F(CommunityRoutesTest, StatusListsConnectionsInByteOrder) {
  // No connections: no vault check at all, even with a vault that fails.
  vault_.inject(VaultOp::read, Fault::fail);
  // With no saved connections the vault is never read, so the injected read fault never shows.
  EXPECT_EQ(api("GET", "/api/community/status", "", "").body, R"({"connections":[]})");
  vault_.clear_faults();

  // Imported in the other order; "A" (0x41) sorts before "a" (0x61).
  const community::Selection lower = offering("a-offer");
  const community::Selection upper = offering("A-offer");
  hosted_.reset();
  hosted_.add_community_session(kToken, lower);
  hosted_.add_community_session(kOtherToken, upper);
  import_ok(lower);
  import_ok(upper, kOtherToken);
  // Only the lowercase offering gets a key, so the two listed connections differ in
  // provider_key_saved.
  ASSERT_EQ(save_key("a-offer", kHostKey).status, 200);

  // A-offer comes first though it was imported second; each connection reports only whether a key
  // is saved, never the key itself.
  const std::string listed = R"({"connections":[{"provider_key_saved":false,"selection":)" +
                             offering_json(upper) + R"(},{"provider_key_saved":true,"selection":)" +
                             offering_json(lower) + "}]}";
  const auto r = api("GET", "/api/community/status", "", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, listed);
  EXPECT_EQ(r.body.find(kHostKey), std::string::npos);
  EXPECT_EQ(r.body.find("tvcred_"), std::string::npos);

  // A key entry deleted outside the program is not saved.
  const Binding key = *saved("a-offer").provider_key;
  ASSERT_TRUE(delete_vault_credential(vault_, key));
  // The key's binding remains in settings, but the missing entry makes provider_key_saved false.
  EXPECT_EQ(api("GET", "/api/community/status", "", "").body.find(R"("provider_key_saved":true)"),
            std::string::npos);

  // A damaged entry fails the whole answer; a job that does not end, too.
  vault_.put(key.entry, "not a record");
  // An entry that exists but holds no valid record fails the whole status answer rather than
  // reading as unsaved.
  auto damaged = api("GET", "/api/community/status", "", "");
  EXPECT_EQ(damaged.status, 400);
  EXPECT_EQ(damaged.body, error("OS credential record is invalid; no credential fallback"));
  vault_.inject(VaultOp::read, Fault::abort);
  // An aborted read job gets the status route's own message instead of the vault's.
  EXPECT_EQ(api("GET", "/api/community/status", "", "").body,
            error(fixed::kCommunityVaultStatusFailedMessage));
}

// ------------------------------------------------------------------ export

TEST_F(CommunityRoutesTest, ExportWritesTheLiveOfferingWithItsNote) {
  community::Selection codex = offering();
  codex.client = ClientKind::codex_toml;
  codex.context = 65536;
  codex.max_output = 8192;
  hosted_.reset();
  hosted_.add_community_session(kToken, codex);
  import_ok(codex);
  // The export does not need the bearer key the offering asks for.
  const int requests_before = static_cast<int>(hosted_.requests().size());

  const auto r = api("POST", "/api/community/export", R"({"offering_id":"offer-1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto file = read_json_text<ExportFile>(r.body);
  ASSERT_TRUE(file) << r.body;
  // The expected file is the generic client export aimed at this connector's local community path
  // and secret, plus one note naming the offering and its base URL.
  auto expected = build_client_export(model_from_community_offering(codex), ClientKind::codex_toml,
                                      ClientMode::agent, "http://127.0.0.1:18763/community/offer-1",
                                      kLocalSecret);
  ASSERT_TRUE(expected);
  expected->notes.push_back(
      "Exact community offering offer-1 at https://host.example/v1. Live connection consent was "
      "checked; no provider/model substitution is enabled.");
  EXPECT_EQ(*file, *expected);
  // The community token never appears in the exported file.
  EXPECT_EQ(r.body.find(kToken), std::string::npos);
  EXPECT_EQ(static_cast<int>(hosted_.requests().size()), requests_before + 1);

  // The one-element array form.
  EXPECT_EQ(api("POST", "/api/community/export", R"(["offer-1"])").body, r.body);
}

TEST_F(CommunityRoutesTest, ExportRefusals) {
  import_ok(offering());
  struct Row {
    const char* name;
    std::string body;
    std::string content_type;
    std::optional<ScriptedAnswer> session;
    std::uint16_t status;
    std::string answer;  // the whole body, or its beginning for plain text
    bool plain_text;
  };
  // JSON decoding refusals come first, as plain text: no content type gives 415, an extra key 422
  // and trailing text 400. Then comes the offering lookup, and then the service's own answer.
  const Row rows[] = {
      {"no content type", R"({"offering_id":"offer-1"})", "", std::nullopt, 415,
       std::string(fixed::kExpectedJsonContentType), true},
      {"extra key", R"({"offering_id":"offer-1","x":1})", "application/json", std::nullopt, 422,
       std::string(fixed::kJsonDataFailure) + ": ", true},
      {"text after the value", R"({"offering_id":"offer-1"} x)", "application/json", std::nullopt,
       400, std::string(fixed::kJsonSyntaxFailure) + ": ", true},
      {"id in another case", R"({"offering_id":"OFFER-1"})", "application/json", std::nullopt, 400,
       error(fixed::kImportCommunityFirstMessage), false},
      {"service refuses with its message", R"({"offering_id":"offer-1"})", "application/json",
       ScriptedAnswer::json(403, R"({"error":{"message":"Consent withdrawn"}})"), 403,
       error("Consent withdrawn"), false},
      {"service answers HTML", R"({"offering_id":"offer-1"})", "application/json",
       [] {
         // An HTML body from the service is refused as metadata that is not JSON, whatever its
         // status.
         ScriptedAnswer a = ScriptedAnswer::empty(503);
         a.pieces = {{"<html></html>", 0ms}};
         return a;
       }(),
       400, error(fixed::kCommunityMetadataNotJsonMessage), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.session) hosted_.script(HostedEndpoint::community_session, *row.session);
    const auto r = api("POST", "/api/community/export", row.body, row.content_type);
    expect_answer(r, row.status, row.answer, row.plain_text);
  }

  // A token missing from the vault: nothing is sent.
  hosted_.reset();
  // With the token entry deleted, the export refuses before any request reaches the service.
  ASSERT_TRUE(delete_vault_credential(vault_, saved().account));
  const auto missing = api("POST", "/api/community/export", R"({"offering_id":"offer-1"})");
  EXPECT_EQ(missing.body, error(fixed::kCredentialMissingMessage));
  EXPECT_TRUE(hosted_.requests().empty());
}

// ------------------------------------------------------------------ removal

std::string remove_body(bool local_only, const std::string& id = "offer-1") {
  // Builds the removal body; local_only false asks the service to revoke the token first.
  return R"({"offering_id":")" + id + R"(","local_only":)" + (local_only ? "true" : "false") + "}";
}

TEST_F(CommunityRoutesTest, RemovalAfterTheServiceAnswers) {
  struct Row {
    const char* name;
    std::optional<ScriptedAnswer> revoke;  // none: the fake revokes (204)
    std::string answer;
  };
  const std::string removed = R"({"ok":true,"server_revocation_requested":true})";
  // 200, 204 and 401 count as revoked; 404, 500 and a redirect are refusals; no answer at all
  // leaves the revocation unconfirmed.
  const Row rows[] = {
      {"revoked (204)", std::nullopt, removed},
      {"200", ScriptedAnswer::json(200, "{}"), removed},
      {"401 counts as revoked", ScriptedAnswer::json(401, "{}"), removed},
      {"404", ScriptedAnswer::empty(404), error(fixed::kCommunityRevocationRefusedMessage)},
      {"500", ScriptedAnswer::json(500, R"({"error":{"message":"down"}})"),
       error(fixed::kCommunityRevocationRefusedMessage)},
      {"redirect", ScriptedAnswer::empty(302), error(fixed::kCommunityRevocationRefusedMessage)},
      {"no answer", ScriptedAnswer::held(), error(fixed::kCommunityRevocationUnconfirmedMessage)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CommunitySaved before = fresh_connection_with_key();
    // The scripted revoke answer lasts only for this row, because the next
    // fresh_connection_with_key resets the fake.
    if (row.revoke) hosted_.script(HostedEndpoint::community_revoke, *row.revoke);

    const auto r = api("POST", "/api/community/remove", remove_body(false));
    EXPECT_EQ(r.body, row.answer);
    const auto revocations = hosted_.requests(HostedEndpoint::community_revoke);
    ASSERT_EQ(revocations.size(), 1u);
    // Each row sends exactly one revocation, authorised with the connection's token.
    EXPECT_EQ(revocations[0].headers.first("authorization"), "Bearer " + kToken);
    if (row.answer == removed) {
      EXPECT_TRUE(settings()->community.empty());
      EXPECT_EQ(entries(), 0u);
    } else {
      // On any refusal the connection, its token entry and its key entry all stay.
      EXPECT_EQ(saved(), before);
      EXPECT_TRUE(in_vault(before.account));
      EXPECT_TRUE(in_vault(*before.provider_key));
      // Left for the next row: forgotten locally.
      ASSERT_EQ(api("POST", "/api/community/remove", remove_body(true)).status, 200);
    }
  }
}

TEST_F(CommunityRoutesTest, LocalOnlyRemovalNeedsNeitherTheServiceNorTheToken) {
  import_ok(offering());
  const Binding account = saved().account;
  ASSERT_TRUE(delete_vault_credential(vault_, account));
  hosted_.reset();
  // Counted before the removal, so the bound below allows at most one read, for the deletion
  // itself.
  const int reads = vault_.calls(VaultOp::read);
  const auto r = api("POST", "/api/community/remove", remove_body(true));
  // local_only skips the service, so it works even with the token entry already gone.
  EXPECT_EQ(r.body, R"({"ok":true,"server_revocation_requested":false})");
  EXPECT_TRUE(settings()->community.empty());
  EXPECT_TRUE(hosted_.requests().empty());
  // Only the deletion looked at the entry; the token was never read for
  // itself.
  EXPECT_LE(vault_.calls(VaultOp::read), reads + 1);
}

TEST_F(CommunityRoutesTest, RemovalRefusals) {
  import_ok(offering());
  struct Row {
    const char* name;
    std::string body;
    std::string content_type;
    std::uint16_t status;
    std::string answer;  // whole JSON body, or the beginning of plain text
    bool plain_text;
  };
  // An unknown id is refused in both modes; a missing local_only, plain text or trailing text fail
  // JSON decoding before any lookup.
  const Row rows[] = {
      {"unknown offering", remove_body(false, "offer-9"), "application/json", 400,
       error(fixed::kConnectionNotFoundMessage), false},
      {"unknown offering, local only", remove_body(true, "offer-9"), "application/json", 400,
       error(fixed::kConnectionNotFoundMessage), false},
      {"no local_only", R"({"offering_id":"offer-1"})", "application/json", 422,
       std::string(fixed::kJsonDataFailure) + ": ", true},
      {"plain text", remove_body(true), "text/plain", 415,
       std::string(fixed::kExpectedJsonContentType), true},
      {"text after the value", remove_body(true) + " {}", "application/json", 400,
       std::string(fixed::kJsonSyntaxFailure) + ": ", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = api("POST", "/api/community/remove", row.body, row.content_type);
    expect_answer(r, row.status, row.answer, row.plain_text);
  }
  // None of the refusals removed the connection or asked the service to revoke.
  EXPECT_EQ(settings()->community.size(), 1u);
  EXPECT_TRUE(hosted_.requests(HostedEndpoint::community_revoke).empty());
}

TEST_F(CommunityRoutesTest, RemovalKeepsReferencesUntilEveryEntryIsGone) {
  import_ok(offering());
  ASSERT_EQ(save_key("offer-1", kHostKey).status, 200);
  const CommunitySaved before = clone_community_saved(saved());

  // The key entry cannot be deleted after the token entry was.
  vault_.inject(VaultOp::remove, Fault::fail, before.provider_key->entry);
  // The token entry is deleted first and then the key deletion fails, yet settings keep both
  // references so a retry can finish.
  auto failed = api("POST", "/api/community/remove", remove_body(true));
  EXPECT_EQ(failed.body, error("OS credential store delete failed"));
  EXPECT_EQ(saved(), before);
  EXPECT_FALSE(in_vault(before.account));
  EXPECT_TRUE(in_vault(*before.provider_key));

  // A job that does not end has its own message.
  vault_.clear_faults();
  vault_.inject(VaultOp::remove, Fault::abort);
  EXPECT_EQ(api("POST", "/api/community/remove", remove_body(true)).body,
            error(fixed::kCommunityRemovalFailedMessage));
  vault_.clear_faults();
}

TEST_F(CommunityRoutesTest, RemovalRefusedWhenTheFileChangedOutside) {
  import_ok(offering());
  ASSERT_EQ(save_key("offer-1", kHostKey).status, 200);
  const CommunitySaved before = clone_community_saved(saved());
  change_settings_file();
  // Refused after the revocation; nothing is deleted.
  EXPECT_EQ(api("POST", "/api/community/remove", remove_body(false)).body,
            error(fixed::kSettingsChangedBeforeRemovalMessage));
  EXPECT_EQ(hosted_.requests(HostedEndpoint::community_revoke).size(), 1u);
  EXPECT_EQ(saved(), before);
  EXPECT_TRUE(in_vault(before.account));
  EXPECT_TRUE(in_vault(*before.provider_key));
}

// Once the token entry is gone the token cannot be read for another
// revocation, so the retry forgets locally; the entry already deleted
// counts as deleted.
TEST_F(CommunityRoutesTest, RemovalRetriedAfterAFailureCompletes) {
  import_ok(offering());
  ASSERT_EQ(save_key("offer-1", kHostKey).status, 200);
  const Binding key = *saved().provider_key;
  vault_.inject(VaultOp::remove, Fault::fail, key.entry);
  // The key deletion fails after the token entry was already deleted, leaving settings pointing at
  // a token entry that is gone.
  ASSERT_EQ(api("POST", "/api/community/remove", remove_body(false)).status, 400);
  vault_.clear_faults();
  // Without the token nothing can be revoked, so a second removal through the service fails with
  // the missing-credential message.
  EXPECT_EQ(api("POST", "/api/community/remove", remove_body(false)).body,
            error(fixed::kCredentialMissingMessage));
  EXPECT_EQ(api("POST", "/api/community/remove", remove_body(true)).body,
            R"({"ok":true,"server_revocation_requested":false})");
  // The local retry deletes the key entry that failed before and drops the connection.
  EXPECT_TRUE(settings()->community.empty());
  EXPECT_EQ(entries(), 0u);
}

// A connection that another request removed while this one revoked its
// token is already gone under the store lock: nothing is left to do, and
// the removal succeeds.
TEST_F(CommunityRoutesTest, RemovalOfAConnectionRemovedMeanwhileSucceeds) {
  import_ok(offering());
  const Binding account = saved().account;
  std::atomic<bool> removed = false;
  vault_.on_call([&](VaultOp op, const std::string& entry) {
    // exchange lets only the first read of the token entry trigger the commit; every later read
    // returns early.
    if (op != VaultOp::read || entry != account.entry || removed.exchange(true)) return;
    // Erases the connection while the removal sits between reading its token and committing.
    commit_settings_change([&](Settings& s) { s.community.erase("offer-1"); });
  });
  const auto r = api("POST", "/api/community/remove", remove_body(false));
  vault_.on_call(nullptr);
  // Confirms the hook ran, so the race really happened during this removal.
  ASSERT_TRUE(removed);
  EXPECT_EQ(r.status, 200);
  // The connection being gone already counts as done, and the revocation was still requested.
  EXPECT_EQ(r.body, R"({"ok":true,"server_revocation_requested":true})");
  EXPECT_EQ(hosted_.requests(HostedEndpoint::community_revoke).size(), 1u);
  EXPECT_TRUE(settings()->community.empty());
}

// An offering imported again while its earlier token was being revoked is
// kept: its own token was never revoked.
TEST_F(CommunityRoutesTest, RemovalKeepsAConnectionImportedAgainMeanwhile) {
  import_ok(offering());
  const Binding old = saved().account;
  const Binding fresh = *new_credential_binding("compatible", SERVICE_BASE_URL);
  std::atomic<bool> replaced = false;
  vault_.on_call([&](VaultOp op, const std::string& entry) {
    if (op != VaultOp::read || entry != old.entry || replaced.exchange(true)) return;
    // Swaps in a different account binding, as a re-import would, while the removal is revoking
    // the old token.
    commit_settings_change([&](Settings& s) { s.community.at("offer-1").account = fresh; });
  });
  const auto r = api("POST", "/api/community/remove", remove_body(false));
  vault_.on_call(nullptr);
  ASSERT_TRUE(replaced);
  // The removal sees that the account changed and is refused rather than deleting the newer
  // connection.
  EXPECT_EQ(r.body, error(fixed::kCommunityReimportedWhileRemovingMessage));
  EXPECT_EQ(saved().account, fresh);
  EXPECT_TRUE(in_vault(old)) << "nothing was deleted";
}

}  // namespace
}  // namespace vlq
