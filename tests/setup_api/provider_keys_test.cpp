/*
 * Drives the provider-key setup routes through the hosted setup fixture: POST /api/provider-key
 * saves a secret for one hosted provider, and /api/provider-key/remove drops it. Each test
 * compares the HTTP answer with three things: the saved settings binding, the vault entry that
 * binding names, and the bytes of the settings file. This shows that a refused or failed request
 * leaves all three as they were. A save writes a new vault entry and deletes the replaced one
 * after the commit, while a removal deletes the entry before dropping the reference. Session fetch
 * counts, read after provider calls, show when the cached provider sessions are dropped.
 */
#include "setup_api/provider_keys.hpp"

#include "records/credential_form.hpp"
#include "server/json_body.hpp"
#include "store/settings_store.hpp"
#include "support/fixed_texts.hpp"
#include "support/hosted_setup_fixture.hpp"
#include "support/table_row.hpp"

#include <fstream>
#include <string>

namespace vlq {
namespace {

namespace fixed = test::fixed;

using test::Fault;
using test::kCerebrasKey;
using test::kNvidiaKey;
using test::kSavedNoWarning;
using test::VaultOp;

// Builds the JSON object by plain concatenation with no escaping, so a row that wants a tab or
// line break inside the secret passes the escape text itself, such as "\\t", for the server to
// decode.
std::string key_body(const std::string& provider, const std::string& secret) {
  return R"({"provider":")" + provider + R"(","secret":")" + secret + R"("})";
}

// Every helper goes through the same HTTP path a client uses, so the tests see only what the
// routes answer and what they commit.
class ProviderKeysTest : public test::HostedSetupFixture {
 protected:
  test::RawResponse save_key(const std::string& provider, const std::string& secret) {
    return api("POST", "/api/provider-key", key_body(provider, secret));
  }
  test::RawResponse remove_key(const std::string& provider) {
    return api("POST", "/api/provider-key/remove", R"({"provider":")" + provider + R"("})");
  }
  // Gives the whole binding, or nullopt when the provider has no key, so a test can compare
  // bindings before and after a request.
  std::optional<Binding> saved_key(HostedProvider provider) {
    auto s = settings();
    auto it = s->provider_keys.find(provider);
    if (it == s->provider_keys.end()) return std::nullopt;
    return it->second;
  }
  // Appends one space to settings.json outside the store, so the file no longer matches what the
  // store last wrote; a later save's commit then refuses with the settings-changed message.
  void edit_settings_by_hand() {
    std::ofstream(dir_.path() / "data" / "settings.json", std::ios::app) << " ";
  }
};

TEST_F(ProviderKeysTest, SaveRefusals) {
  // Captured before any request, so the checks after the loop prove that no refused request wrote
  // a vault entry or touched the file.
  const std::string before = settings_file();
  const std::size_t entries = vault_.entry_count();
  // The form rows sit just outside the accepted 16 to 4096 byte range or add a control or
  // non-ASCII byte; the other rows use a body shape the route refuses. The extra-key row inserts a
  // member at offset 1, right after the opening brace.
  const test::Row<test::SetupBody, std::string_view> rows[] = {
      {"15 bytes", {key_body("nvidia", std::string(15, 'k'))}, fixed::kProviderKeyFormMessage},
      {"4097 bytes", {key_body("nvidia", std::string(4097, 'k'))}, fixed::kProviderKeyFormMessage},
      {"a space", {key_body("cerebras", "csk-0123456789 abcdef")}, fixed::kProviderKeyFormMessage},
      {"a tab", {key_body("nvidia", kNvidiaKey + "\\t")}, fixed::kProviderKeyFormMessage},
      {"a trailing line break",
       {key_body("nvidia", kNvidiaKey + "\\n")},
       fixed::kProviderKeyFormMessage},
      {"DEL", {key_body("nvidia", kNvidiaKey + "\\u007f")}, fixed::kProviderKeyFormMessage},
      {"a non-ASCII character",
       {key_body("nvidia", kNvidiaKey + "\xC3\xA9")},
       fixed::kProviderKeyFormMessage},
      {"provider openai", {key_body("openai", kNvidiaKey)}, fixed::kInvalidLocalJsonRequest},
      {"an extra key",
       {key_body("nvidia", kNvidiaKey).replace(1, 0, R"("model":"m",)")},
       fixed::kInvalidLocalJsonRequest},
      {"form-encoded",
       {"provider=nvidia&secret=" + kNvidiaKey, "application/x-www-form-urlencoded"},
       fixed::kInvalidLocalJsonRequest},
      {"a second JSON value",
       {key_body("nvidia", kNvidiaKey) + " {}"},
       fixed::kInvalidLocalJsonRequest},
      {"array with the key first",
       {R"([")" + kNvidiaKey + R"(","nvidia"])"},
       fixed::kInvalidLocalJsonRequest},
  };
  for (const auto& row : rows) {
    auto r = post("/api/provider-key", row.input);
    EXPECT_EQ(r.status, 400) << row.name;
    EXPECT_EQ(r.body, error(row.expected)) << row.name;
  }
  EXPECT_EQ(vault_.entry_count(), entries);
  EXPECT_EQ(settings_file(), before);
}

TEST_F(ProviderKeysTest, SaveReplaceAndRemoveTouchOnlyTheirProvider) {
  ASSERT_EQ(api("POST", "/api/account", test::account_body(test::kAccountA)).status, 200);
  const Binding account = *settings()->account;

  // The array form: provider, then key.
  auto cerebras = api("POST", "/api/provider-key", R"(["cerebras",")" + kCerebrasKey + R"("])");
  EXPECT_EQ(cerebras.status, 200);
  EXPECT_EQ(cerebras.body, kSavedNoWarning);
  // The cerebras key is bound under the generic provider id "compatible" with its own origin,
  // while the nvidia key below keeps the id "nvidia".
  const Binding cerebras_key = *saved_key(HostedProvider::cerebras);
  EXPECT_EQ(cerebras_key.provider_id, "compatible");
  EXPECT_EQ(cerebras_key.provider_origin, CEREBRAS_API_ORIGIN);
  EXPECT_EQ(vault_secret(cerebras_key), kCerebrasKey);

  // Sixteen bytes is the shortest accepted secret; the 15-byte row in SaveRefusals is refused.
  const std::string shortest(16, 'k');
  EXPECT_EQ(save_key("nvidia", shortest).body, kSavedNoWarning);
  const Binding first = *saved_key(HostedProvider::nvidia);
  EXPECT_EQ(first.provider_id, "nvidia");
  EXPECT_EQ(first.provider_origin, NVIDIA_API_ORIGIN);
  EXPECT_EQ(vault_secret(first), shortest);

  // Replaced: a new entry, the old one deleted.
  EXPECT_EQ(save_key("nvidia", kNvidiaKey).body, kSavedNoWarning);
  const Binding second = *saved_key(HostedProvider::nvidia);
  EXPECT_NE(second.entry, first.entry);
  EXPECT_EQ(vault_secret(second), kNvidiaKey);
  EXPECT_FALSE(vault_.payload(first.entry));

  // The vault keeps the replaced entry: saved all the same, with a warning.
  vault_.inject(VaultOp::remove, Fault::fail, second.entry);
  auto warned = save_key("nvidia", kNvidiaKey + "2");
  EXPECT_EQ(warned.status, 200);
  EXPECT_EQ(warned.body,
            R"({"ok":true,"warning":")" + std::string(fixed::kOldCredentialWarning) + R"("})");
  EXPECT_TRUE(vault_.payload(second.entry));
  vault_.clear_faults();
  // The binding the warned save committed, used to show that the removal below deletes its entry.
  const Binding third = *saved_key(HostedProvider::nvidia);

  // Removed (the one-element array form): entry first, then the reference.
  auto removed = api("POST", "/api/provider-key/remove", R"(["nvidia"])");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, R"({"ok":true})");
  EXPECT_FALSE(saved_key(HostedProvider::nvidia));
  EXPECT_FALSE(vault_.payload(third.entry));

  EXPECT_EQ(saved_key(HostedProvider::cerebras), cerebras_key);
  EXPECT_EQ(settings()->account, account);
  EXPECT_EQ(vault_secret(cerebras_key), kCerebrasKey);
  // The file equals a fresh encoding of the current settings, so every commit above rewrote the
  // whole file.
  EXPECT_EQ(settings_file(), encode_settings_file(*settings()));
}

// The vault layer holds payloads of at most VAULT_BLOB_LIMIT bytes, so the
// longest key of the right form is refused when it is written, not by its
// form.
TEST_F(ProviderKeysTest, TheLongestKeyOfTheRightFormReachesTheVault) {
  // 4096 bytes passes the form check that refuses 4097, so the refusal comes from the vault write,
  // and nothing is committed.
  auto r = save_key("nvidia", std::string(4096, 'k'));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, error("OS credential store write failed"));
  EXPECT_FALSE(saved_key(HostedProvider::nvidia));
}

// The commit is refused because the file changed, so the old binding and its secret stay, and the
// entry count shows no new entry is left behind.
TEST_F(ProviderKeysTest, ASaveThatCannotCommitLeavesTheOldKey) {
  ASSERT_EQ(save_key("nvidia", kNvidiaKey).status, 200);
  const Binding old = *saved_key(HostedProvider::nvidia);
  const std::size_t entries = vault_.entry_count();
  edit_settings_by_hand();
  auto r = save_key("nvidia", kNvidiaKey + "2");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, error(fixed::kSettingsChangedMessage));
  EXPECT_EQ(saved_key(HostedProvider::nvidia), old);
  EXPECT_EQ(vault_secret(old), kNvidiaKey);
  EXPECT_EQ(vault_.entry_count(), entries);
}

// A removal that fails keeps the reference and the cache; the same request
// succeeds once the vault recovers.
TEST_F(ProviderKeysTest, ARemovalTheVaultRefusesCanBeRepeated) {
  ASSERT_EQ(api("POST", "/api/account", test::account_body(test::kAccountA)).status, 200);
  const test::Row<Fault, std::string_view> rows[] = {
      {"refused", Fault::fail, "OS credential store delete failed"},
      {"job ends abnormally", Fault::abort, fixed::kCredentialRemovalFailedMessage},
  };
  for (const auto& row : rows) {
    ASSERT_EQ(save_key("nvidia", kNvidiaKey).status, 200) << row.name;
    const Binding key = *saved_key(HostedProvider::nvidia);
    // A provider call fills the session cache; the fetch count taken after it shows whether a
    // later call reused that session.
    ASSERT_EQ(provider_call("nvidia").status, 200) << row.name;
    const std::size_t fetched = session_fetches();

    // A plain failure answers the vault's own message, while an aborted job answers the route's
    // removal-failed message.
    vault_.inject(VaultOp::remove, row.input, key.entry);
    auto r = remove_key("nvidia");
    EXPECT_EQ(r.status, 400) << row.name;
    EXPECT_EQ(r.body, error(row.expected)) << row.name;
    EXPECT_EQ(saved_key(HostedProvider::nvidia), key) << row.name;
    EXPECT_EQ(provider_call("nvidia").status, 200) << row.name;
    EXPECT_EQ(session_fetches(), fetched) << row.name << ": the cache was kept";

    // With the fault cleared, the same request deletes the entry and drops the reference.
    vault_.clear_faults();
    EXPECT_EQ(remove_key("nvidia").status, 200) << row.name;
    EXPECT_FALSE(saved_key(HostedProvider::nvidia)) << row.name;
    EXPECT_FALSE(vault_.payload(key.entry)) << row.name;
  }
}

// After a removal no envelope of either provider and no session is reused;
// a save leaves the cache alone.
TEST_F(ProviderKeysTest, ARemovalEmptiesTheCacheOfBothProviders) {
  ASSERT_EQ(api("POST", "/api/account", test::account_body(test::kAccountA)).status, 200);
  ASSERT_EQ(save_key("nvidia", kNvidiaKey).status, 200);
  ASSERT_EQ(save_key("cerebras", kCerebrasKey).status, 200);
  ASSERT_EQ(provider_call("cerebras").status, 200);
  std::size_t fetched = session_fetches();

  // A save, even a replacement, leaves the cached sessions alone, so the next call fetches
  // nothing.
  ASSERT_EQ(save_key("nvidia", kNvidiaKey + "2").status, 200);
  ASSERT_EQ(provider_call("cerebras").status, 200);
  EXPECT_EQ(session_fetches(), fetched) << "a save keeps the cache";

  // Removing the nvidia key empties the cache for cerebras too, so the next cerebras call fetches
  // exactly one new session.
  ASSERT_EQ(remove_key("nvidia").status, 200);
  ASSERT_EQ(provider_call("cerebras").status, 200);
  EXPECT_EQ(session_fetches(), ++fetched);
  const auto forwarded = hosted_.requests(test::HostedEndpoint::provider);
  // At least two forwarded requests are needed, because the last two are compared to show that a
  // fresh envelope was sent.
  ASSERT_GE(forwarded.size(), 2u);
  EXPECT_NE(forwarded.back().headers.first("x-vlq-provider-envelope"),
            forwarded[forwarded.size() - 2].headers.first("x-vlq-provider-envelope"))
      << "a fresh envelope";

  // A provider without a key: nothing to remove, even with the settings
  // changed outside, and the cache is emptied all the same.
  edit_settings_by_hand();
  auto absent = remove_key("nvidia");
  EXPECT_EQ(absent.status, 200);
  EXPECT_EQ(absent.body, R"({"ok":true})");
  ASSERT_EQ(provider_call("cerebras").status, 200);
  EXPECT_EQ(session_fetches(), ++fetched);
}

}  // namespace
}  // namespace vlq
