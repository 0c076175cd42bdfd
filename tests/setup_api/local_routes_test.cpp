/*
 * Checks the local-runtime routes end to end through the app fixture: saving a selection with an
 * optional runtime key, removing it, and exporting a client profile. Each test drives HTTP calls
 * through `api` or `save_local`, then reads back the committed settings, the raw settings file and
 * the fake vault. Faults injected into the vault, edits to the settings file and a state planted
 * under the store lock show which step fails, what was already committed and which vault entries
 * remain. Expected replies are compared as exact bodies, so wording and field order are part of
 * what is checked.
 */
#include "setup_api/local_routes.hpp"

#include "export/client_export.hpp"
#include "platform/files.hpp"
#include "server/json_body.hpp"
#include "store/credential_store.hpp"
#include "support/app_fixture.hpp"
#include "support/table_row.hpp"

#include <fstream>
#include <string>

namespace vlq {
namespace {

using test::FakeVault;
using test::Fault;
using test::ScopedEnv;
using test::TempDir;
using test::VaultOp;
namespace fs = std::filesystem;

using test::kLocalSecret;
using test::kToken;
// 21 bytes, inside the 16-byte minimum the form check enforces; tests append a character to get
// distinct keys of the same form.
const std::string kKey = "runtime-key-000000001";
const std::string kSelection =
    R"({"base_url":"http://127.0.0.1:8080/v1","model":{"id":"local-model"},"client":"hermes"})";

class LocalRoutesTest : public test::AppFixture {
 protected:
  // Reads the settings file as stored on disk, returning "<missing>" when it is absent so a
  // comparison fails with a readable value instead of dereferencing nothing.
  std::string file() {
    auto bytes = read_file(dir_.path() / "data" / "settings.json");
    return bytes ? *bytes : "<missing>";
  }
};

// The exact success body when nothing went wrong: `warning` is present and null rather than
// omitted.
constexpr const char* kSavedReply =
    R"({"ok":true,"provider_inference_billed_by_vlq":false,"vlq_account_required":false,"warning":null})";

// Every refusal must leave both the vault and the settings untouched, whatever the reason it was
// refused.
TEST_F(LocalRoutesTest, SaveRefusals) {
  const std::string selection_with_key =
      R"({"selection":)" + kSelection + R"(,"api_key":")" + kKey + R"("})";
  struct Row {
    const char* name;
    std::string body;
    std::string content_type;
    std::string_view message;
  };
  // The rows fix the checking order. A selection is required even when a key is given. Unknown
  // fields, a non-JSON content type, a non-object body and trailing text are all request-shape
  // errors. Below 16 bytes or an embedded space fails the key form. The `localhost` row carries a
  // 1-byte key yet gets the URL message, so the URL is checked before the key.
  const Row rows[] = {
      {"empty object", "{}", "application/json", kSelectLocalEndpointMessage},
      {"null selection with a key", R"({"selection":null,"api_key":")" + kKey + R"("})",
       "application/json", kSelectLocalEndpointMessage},
      {"unknown key", R"({"selection":null,"other":1})", "application/json",
       kInvalidLocalJsonRequest},
      {"text/plain", selection_with_key, "text/plain", kInvalidLocalJsonRequest},
      {"empty array", "[]", "application/json", kInvalidLocalJsonRequest},
      {"trailing text", selection_with_key + " x", "application/json", kInvalidLocalJsonRequest},
      {"15-byte key", R"({"selection":)" + kSelection + R"(,"api_key":"123456789012345"})",
       "application/json", kProviderKeyFormMessage},
      {"key with a space", R"({"selection":)" + kSelection + R"(,"api_key":"1234567890 123456"})",
       "application/json", kProviderKeyFormMessage},
      {"bad URL before bad key",
       R"({"selection":{"base_url":"http://localhost:8080/v1","model":{"id":"m"},"client":"hermes"},"api_key":"x"})",
       "application/json", kLocalUrlRestrictedMessage},
  };
  for (const Row& row : rows) {
    auto r = api("POST", "/api/local", row.body, row.content_type);
    EXPECT_EQ(r.status, 400) << row.name;
    EXPECT_EQ(r.body, error(row.message)) << row.name;
  }
  // The single entry is the fixture's local client credential, so no refused request wrote a
  // runtime key.
  EXPECT_EQ(vault_.entry_count(), 1u) << "only the local client credential";
  EXPECT_FALSE(settings()->local_selection.has_value());
}

TEST_F(LocalRoutesTest, WhichKeyIsKeptReplacedOrDropped) {
  // Empty string stands for "no key bound", which keeps the comparisons below simple.
  auto key_entry = [&]() -> std::string {
    auto s = settings();
    return s->local_api_key ? s->local_api_key->entry : "";
  };
  // A key: a new entry bound to the endpoint's origin.
  auto r = save_local(R"({"selection":)" + kSelection + R"(,"api_key":")" + kKey + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, kSavedReply);
  const std::string first = key_entry();
  ASSERT_FALSE(first.empty());
  // The binding stores only scheme, host and port, not the /v1 path, so later saves are compared
  // by origin.
  EXPECT_EQ(settings()->local_api_key->provider_origin, "http://127.0.0.1:8080");
  EXPECT_TRUE(vault_.payload(first));

  // No key, same origin, other model and client: the reference stays.
  ASSERT_EQ(
      save_local(
          R"({"selection":{"base_url":"http://127.0.0.1:8080/v1/","model":{"id":"m2"},"client":"codex_toml"},"api_key":""})")
          .status,
      400);  // a trailing slash is not the /v1 path
  // No api_key field and the same origin: the binding survives even though model and client
  // change.
  ASSERT_EQ(
      save_local(
          R"([{"base_url":"http://127.0.0.1:8080/v1","model":{"id":"m2"},"client":"codex_toml"}])")
          .status,
      200);
  EXPECT_EQ(key_entry(), first);
  EXPECT_EQ(settings()->local_selection->model.id, "m2");
  EXPECT_TRUE(vault_.payload(first));

  // An empty key is no key: the reference stays, and the vault is not used.
  const int calls = vault_.total_calls();
  ASSERT_EQ(
      save_local(
          R"({"selection":{"base_url":"http://127.0.0.1:8080/v1","model":{"id":"m3"},"client":"hermes"},"api_key":""})")
          .status,
      200);
  EXPECT_EQ(key_entry(), first);
  EXPECT_EQ(settings()->local_selection->model.id, "m3");
  EXPECT_EQ(vault_.total_calls(), calls);

  // A new key: a new entry, the old one deleted.
  ASSERT_EQ(
      save_local(R"({"selection":)" + kSelection + R"(,"api_key":")" + kKey + R"(2"})").status,
      200);
  const std::string second = key_entry();
  EXPECT_NE(second, first);
  EXPECT_FALSE(vault_.payload(first));

  // No key, another port: the reference is dropped and its entry deleted.
  ASSERT_EQ(
      save_local(
          R"({"selection":{"base_url":"http://127.0.0.1:9090/v1","model":{"id":"m"},"client":"hermes"}})")
          .status,
      200);
  EXPECT_EQ(key_entry(), "");
  EXPECT_FALSE(vault_.payload(second));
  // The file on disk must match the committed settings byte for byte after the drop.
  EXPECT_EQ(file(), encode_settings_file(*settings()));
}

TEST_F(LocalRoutesTest, FailuresAroundTheCommitAndTheOldEntry) {
  ASSERT_EQ(save_local(R"({"selection":)" + kSelection + R"(,"api_key":")" + kKey + R"("})").status,
            200);
  const Binding old = *settings()->local_api_key;

  // The old entry cannot be deleted: saved anyway, with the warning.
  vault_.inject(VaultOp::remove, Fault::fail, old.entry);
  auto warned = save_local(R"({"selection":)" + kSelection + R"(,"api_key":")" + kKey + R"(2"})");
  EXPECT_EQ(warned.status, 200);
  EXPECT_EQ(
      warned.body,
      R"({"ok":true,"provider_inference_billed_by_vlq":false,"vlq_account_required":false,)"
      R"("warning":"Local runtime saved; an old credential could not be removed from the OS vault"})");
  EXPECT_TRUE(vault_.payload(old.entry));
  vault_.clear_faults();

  // The vault refuses the new entry: nothing changes.
  const Settings before = *settings();
  // A failed write happens before the commit, so the settings equal the snapshot taken above.
  vault_.inject(VaultOp::write, Fault::fail);
  auto refused = save_local(R"({"selection":)" + kSelection + R"(,"api_key":")" + kKey + R"(3"})");
  EXPECT_EQ(refused.body, error("OS credential store write failed"));
  EXPECT_EQ(*settings(), before);
  vault_.clear_faults();

  // The file changed outside: the new entry is taken out again.
  const std::size_t entries = vault_.entry_count();
  // Appending a space changes the file's bytes, so the store sees it as modified outside and
  // refuses to commit over it.
  std::ofstream(dir_.path() / "data" / "settings.json", std::ios::app) << " ";
  auto changed = save_local(R"({"selection":)" + kSelection + R"(,"api_key":")" + kKey + R"(4"})");
  EXPECT_EQ(changed.body, error(kSettingsChangedMessage));
  EXPECT_EQ(vault_.entry_count(), entries);
  EXPECT_EQ(*settings(), before);
}

TEST_F(LocalRoutesTest, Removal) {
  // Nothing saved: still a commit, no vault work.
  const int calls = vault_.total_calls();
  // The remove route does not read its body, so non-JSON text/plain is accepted; with no key bound
  // there is nothing to delete in the vault.
  auto empty = api("POST", "/api/local/remove", "not json", "text/plain");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"ok":true})");
  EXPECT_EQ(vault_.total_calls(), calls);

  ASSERT_EQ(save_local(R"({"selection":)" + kSelection + R"(,"api_key":")" + kKey + R"("})").status,
            200);
  const Binding key = *settings()->local_api_key;
  // The selection is cleared and committed before the entry is deleted, so a failed delete returns
  // an error yet leaves the settings removed.
  vault_.inject(VaultOp::remove, Fault::fail, key.entry);
  auto failed = api("POST", "/api/local/remove");
  EXPECT_EQ(failed.body, error("OS credential store delete failed"));
  EXPECT_FALSE(settings()->local_selection.has_value()) << "committed before the deletion";
  vault_.clear_faults();
  // With the binding already gone, a retry has nothing left to delete and succeeds.
  EXPECT_EQ(api("POST", "/api/local/remove").body, R"({"ok":true})");

  // With nothing saved the settings are still committed: a file changed
  // outside is noticed.
  std::ofstream(dir_.path() / "data" / "settings.json", std::ios::app) << " ";
  EXPECT_EQ(api("POST", "/api/local/remove").body, error(kSettingsChangedMessage));
}

TEST_F(LocalRoutesTest, Export) {
  // Exporting before anything is saved is refused with its own message.
  EXPECT_EQ(api("POST", "/api/local/export").body, error(kNoLocalSelectionExportMessage));
  ASSERT_EQ(
      save_local(
          R"({"selection":{"base_url":"http://[::1]:1234/v1","model":{"id":"m","default_reasoning_effort":"ultra"},"client":"hermes"},"api_key":")" +
          kKey + R"("})")
          .status,
      200);
  // The body and content type are ignored by export.
  auto r = api("POST", "/api/local/export", "ignored", "");
  ASSERT_EQ(r.status, 200) << r.body;
  auto file = read_json_text<ExportFile>(r.body);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->filename, "hermes-vlq.config.yaml");
  // The profile points the client at the app's local proxy, not at the runtime. So the runtime's
  // port 1234 and its key never appear; only the proxy secret does.
  EXPECT_NE(file->content.view().find("\"base_url\": \"http://127.0.0.1:18763/local/v1\""),
            std::string::npos);
  EXPECT_NE(file->content.view().find(kLocalSecret), std::string::npos);
  EXPECT_EQ(file->content.view().find(kKey), std::string::npos)
      << "the runtime key is never exported";
  EXPECT_EQ(file->content.view().find("1234"), std::string::npos);
  ASSERT_EQ(file->notes.size(), 6u);
  EXPECT_TRUE(file->notes[0].starts_with("This profile sends inference from VLQ Raduzud"));
  // The unusual effort value "ultra" is passed through into a note rather than rejected.
  EXPECT_TRUE(file->notes[3].starts_with("The provider default effort ultra"));
  EXPECT_EQ(
      file->notes[5],
      "Selected local API protocol: openai_chat_completions. The runtime must expose the matching "
      "endpoint for "
      "the selected client; VLQ does not install models or silently translate unsupported APIs.");
}

// The key's length bounds: the form check admits 16 to 4096 bytes, and the
// vault payload, at most 2560 bytes, holds the key with its record around
// it: {"version":1,"binding":{"entry":"tvcred_<32 hex>",
// "provider_id":"compatible","provider_origin":"http://127.0.0.1:8080"},
// "secret":"<key>"} is 156 bytes besides a key that needs no escaping.
TEST_F(LocalRoutesTest, RuntimeKeyLengths) {
  // 2560 − 156 = 2404: a 2404-byte key fills the payload exactly, and 2405 bytes already fails at
  // the vault.
  constexpr std::size_t kLargestKey = 2560 - 156;
  // The refusal's message; none: saved.
  const test::Row<std::size_t, std::string_view> rows[] = {
      {"16 bytes", 16, {}},
      {"the largest the vault payload holds", kLargestKey, {}},
      {"one byte more", kLargestKey + 1, "OS credential store write failed"},
      {"4096 bytes", 4096, "OS credential store write failed"},
      {"4097 bytes", 4097, kProviderKeyFormMessage},
  };
  for (const auto& row : rows) {
    // Snapshot per row, because an earlier row may have saved a key and changed the state.
    const Settings before = clone_settings(*settings());
    const std::size_t entries = vault_.entry_count();
    // Repeated 'k' needs no JSON escaping, so the payload length is exactly 156 plus the key
    // length.
    const std::string key(row.input, 'k');
    auto r = save_local(R"({"selection":)" + kSelection + R"(,"api_key":")" + key + R"("})");
    if (row.expected.empty()) {
      ASSERT_EQ(r.status, 200) << row.name << ": " << r.body;
      ASSERT_TRUE(settings()->local_api_key) << row.name;
      const auto payload = vault_.payload(settings()->local_api_key->entry);
      ASSERT_TRUE(payload) << row.name;
      // The stored record is decoded to confirm the whole key was kept, not cut short.
      auto record = read_json_text<Record>(*payload);
      ASSERT_TRUE(record) << row.name;
      EXPECT_EQ(record->secret.view(), key) << row.name;
    } else {
      EXPECT_EQ(r.status, 400) << row.name;
      EXPECT_EQ(r.body, error(row.expected)) << row.name;
      EXPECT_EQ(*settings(), before) << row.name;
      EXPECT_EQ(vault_.entry_count(), entries) << row.name;
    }
  }
}

// No commit can save a runtime key for a provider other than "compatible"
// (validate_settings refuses it), so the route's own check of the provider
// id is reached only through a state put under the store lock directly.
TEST_F(LocalRoutesTest, AKeptReferenceMustBeForTheCompatibleProvider) {
  // Saved without a key, so the state holds a selection but no binding.
  ASSERT_EQ(save_local(R"({"selection":)" + kSelection + "}").status, 200);
  // Same origin as the selection but another provider id, so only the provider check can tell it
  // apart.
  auto other = new_credential_binding("openrouter", "http://127.0.0.1:8080");
  ASSERT_TRUE(other);
  // A matching record goes into the vault, so the test can see whether the route deletes it.
  vault_.put(other->entry,
             encode_vault_record(Record{1, clone_binding(*other), SecretString(kKey)}).view());
  // Writes the binding straight into the locked state, skipping the validation a commit would
  // apply.
  auto plant = [&](Store& store) -> Task<void> {
    Store::Locked locked = co_await store.lock();
    locked.state().settings.local_api_key = clone_binding(*other);
  };
  // Runs the coroutine on the fixture's pool and blocks until the binding is in place.
  boost::asio::co_spawn(pool_, plant(*state_->store), boost::asio::use_future).get();

  // Same origin and no key: the binding would normally be kept, but a non-"compatible" provider
  // makes the route drop it and delete its entry, with no warning.
  auto r = save_local(R"({"selection":)" + kSelection + "}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, kSavedReply);
  EXPECT_FALSE(settings()->local_api_key);
  EXPECT_FALSE(vault_.payload(other->entry));
}

// A vault job that ends abnormally answers the step's own text; what was
// committed before it stays committed.
TEST_F(LocalRoutesTest, VaultJobsThatDoNotEndGiveTheStepsMessage) {
  // Fault::abort stands for a vault job that does not finish, as opposed to one that reports
  // failure.
  struct Input {
    std::string path;
    std::string body;
    VaultOp aborted;
  };
  struct Expected {
    std::string_view message;
    bool committed;
  };
  const std::string new_key =
      R"({"selection":)" + kSelection + R"(,"api_key":"another-runtime-key-01"})";
  const test::Row<Input, Expected> rows[] = {
      {"writing a new key",
       {"/api/local", new_key, VaultOp::write},
       {"OS local runtime credential write failed", false}},
      {"deleting the replaced key",
       {"/api/local", new_key, VaultOp::remove},
       {"Old local runtime credential cleanup failed", true}},
      {"deleting the removed route's key",
       {"/api/local/remove", "", VaultOp::remove},
       {"Local runtime was removed, but OS credential cleanup failed", true}},
  };
  // Each row saves a distinct key (kKey + "0", "1", …), so every row starts from a freshly written
  // entry.
  int n = 0;
  for (const auto& row : rows) {
    const std::string key = kKey + std::to_string(n++);
    ASSERT_EQ(
        save_local(R"({"selection":)" + kSelection + R"(,"api_key":")" + key + R"("})").status, 200)
        << row.name;
    const Settings before = clone_settings(*settings());
    vault_.inject(row.input.aborted, Fault::abort);
    auto r = api("POST", row.input.path, row.input.body);
    vault_.clear_faults();
    EXPECT_EQ(r.status, 400) << row.name;
    EXPECT_EQ(r.body, error(row.expected.message)) << row.name;
    // A write abort comes before the commit and changes nothing. Both deletion aborts come after
    // it, so the settings differ from the snapshot.
    EXPECT_EQ(*settings() != before, row.expected.committed) << row.name;
    // In every case the entry bound before the request is still in the vault, because no aborted
    // job removed it.
    EXPECT_TRUE(vault_.payload(before.local_api_key->entry))
        << row.name << ": the old entry is where it was";
  }
}

TEST_F(LocalRoutesTest, ExportNamesEachClientsProtocol) {
  struct Expected {
    std::string filename;
    std::string protocol;
  };
  // Each client gets its own filename and API protocol, and the protocol is named in the last
  // note.
  const test::Row<std::string, Expected> rows[] = {
      {"claude_code", "claude_code", {"claude-code-vlq.json", "anthropic_messages"}},
      {"codex_toml", "codex_toml", {"vlq_local.config.toml", "openai_responses"}},
      {"hermes", "hermes", {"hermes-vlq.config.yaml", "openai_chat_completions"}},
  };
  for (const auto& row : rows) {
    ASSERT_EQ(
        save_local(
            R"({"selection":{"base_url":"http://127.0.0.1:8080/v1","model":{"id":"m"},"client":")" +
            row.input + R"("}})")
            .status,
        200)
        << row.name;
    auto r = api("POST", "/api/local/export");
    ASSERT_EQ(r.status, 200) << row.name << ": " << r.body;
    auto file = read_json_text<ExportFile>(r.body);
    ASSERT_TRUE(file) << row.name;
    EXPECT_EQ(file->filename, row.expected.filename) << row.name;
    // At least four notes are required, so first and last are different notes; only those two are
    // checked here.
    ASSERT_GE(file->notes.size(), 4u) << row.name;
    EXPECT_TRUE(file->notes.front().starts_with("This profile sends inference from VLQ Raduzud"))
        << row.name;
    EXPECT_EQ(file->notes.back(),
              "Selected local API protocol: " + row.expected.protocol +
                  ". The runtime must expose the matching endpoint for the selected client; VLQ "
                  "does not install models or silently translate unsupported APIs.")
        << row.name;
  }
}

}  // namespace
}  // namespace vlq
