// Secrets are wiped before their memory is given back: every block freed
// while a FreedMemoryScan is armed is searched for a marker secret that
// appears nowhere else, through the wiping storage itself, the JSON readers
// (each entry point, escapes, reads given up after the secret was read),
// the parsed JSON values they read from, the vault record, the HTTP
// header storage and the claims texts of the credential envelopes.
//
// The texts that carry the marker into a reader are made before the scan is
// armed and released after it is disarmed: they are the caller's plain
// buffers, not the code's under test.

#include "base/secret_string.hpp"

#include "hosted/envelope.hpp"
#include "http/client/client.hpp"
#include "http/headers.hpp"
#include "records/entry_points.hpp"
#include "records/import_document.hpp"
#include "records/json_value.hpp"
#include "records/json_write.hpp"
#include "records/session.hpp"
#include "records/setup_bodies.hpp"
#include "store/credential_store.hpp"
#include "store/vault_tasks.hpp"
#include "support/envelope_recipient.hpp"
#include "support/fake_vault.hpp"
#include "support/freed_memory.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlq {
namespace {

// 24 bytes that no other code or data of the program holds, valid as a JSON
// string's content, a credential value and a header value.
constexpr std::string_view kMarker = "Zq7#Kx2!pW9vR4@mN8tL3sB6";
// The same text in a JSON string with escapes, which unescaping turns into
// the marker (the raw text does not hold it).
constexpr std::string_view kEscapedMarker = "Zq7\\u0023Kx2!pW9v\\u0052\\u0034@mN8tL3sB6";

// Runs `step` with the scan armed; gives the blocks freed holding the marker.
template <class Step>
int leaks_during(Step&& step) {
  test::FreedMemoryScan scan(kMarker);
  step();
  return scan.hits();
}

// Keeps the compiler from dropping a buffer that is otherwise unused.
void keep(const void* p) {
  asm volatile("" : : "g"(p) : "memory");
}

TEST(FreedMemoryScan, FindsTheMarkerInPlainBuffers) {
  const int sized = leaks_during([] {
    std::string plain(kMarker);
    keep(plain.data());
  });
  EXPECT_EQ(sized, 1) << "a std::string, given back through the sized delete";
  const int unsized = leaks_during([] {
    auto array = std::make_unique<char[]>(kMarker.size() + 8);
    std::memcpy(array.get() + 3, kMarker.data(), kMarker.size());
    keep(array.get());
  });
  EXPECT_EQ(unsized, 1) << "an array, given back through the unsized delete";
}

// --- SecretString ----------------------------------------------------------

TEST(SecretStringWipe, NoReleasedBlockHoldsTheSecret) {
  struct Row {
    const char* name;
    void (*step)();
  };
  const Row rows[] = {
      {"destroyed", [] { SecretString s(kMarker); }},
      {"outgrown by append",
       [] {
         SecretString s(kMarker);
         const std::size_t before = s.capacity();
         s.append("and a tail that does not fit in the first block");
         EXPECT_GT(s.capacity(), before);
       }},
      {"outgrown by push_back",
       [] {
         SecretString s;
         s.append(kMarker);
         for (int i = 0; i < 1000; ++i) s.push_back('x');
       }},
      {"outgrown by reserve",
       [] {
         SecretString s(kMarker);
         s.reserve(4096);
       }},
      {"resized down",
       [] {
         SecretString s(kMarker);
         s.resize(5);
       }},
      {"resized up",
       [] {
         SecretString s(kMarker);
         s.resize(500);
       }},
      {"cleared",
       [] {
         SecretString s(kMarker);
         s.clear();
       }},
      {"move-assigned over",
       [] {
         SecretString s(kMarker);
         s = SecretString("another value that replaces it");
       }},
      {"moved into another",
       [] {
         SecretString s(kMarker);
         SecretString t = std::move(s);
         t = SecretString("x");
       }},
      {"cloned",
       [] {
         SecretString s(kMarker);
         SecretString c = s.clone();
       }},
  };
  for (const Row& row : rows) EXPECT_EQ(leaks_during(row.step), 0) << row.name;
}

TEST(SecretStringWipe, ShrinkingAndClearingWipeTheBytesLeftInStorage) {
  SecretString s(kMarker);
  const char* storage = s.data();
  s.resize(5);
  ASSERT_EQ(s.data(), storage) << "shrinking keeps the block";
  EXPECT_EQ(s.view(), kMarker.substr(0, 5));
  EXPECT_EQ(std::string_view(storage + 5, kMarker.size() - 5),
            std::string(kMarker.size() - 5, '\0'));
  s.clear();
  ASSERT_EQ(s.data(), storage) << "clearing keeps the block";
  EXPECT_EQ(std::string_view(storage, 5), std::string(5, '\0'));
}

// --- JSON readers ----------------------------------------------------------

const SecretString* secret_of(const LocalConfig& c) {
  return c.api_key ? &*c.api_key : nullptr;
}
const SecretString* secret_of(const Gateway& g) {
  return g.access_token ? &*g.access_token : nullptr;
}
const SecretString* secret_of(const ImportDocument& d) {
  return secret_of(d.gateway);
}
const SecretString* secret_of(const AccountSecret& a) {
  return &a.secret;
}

enum class Outcome { refused, read_the_marker, read_something_else };

// Reads T through one entry point and releases it; the result says what the
// read gave, so that a row cannot pass by never reading the secret.
template <class T>
Outcome read_and_release(Entry entry, std::string_view text) {
  auto read = read_via<T>(entry, text);
  if (!read) return Outcome::refused;
  const SecretString* secret = secret_of(*read);
  return secret != nullptr && secret->equals(kMarker) ? Outcome::read_the_marker
                                                      : Outcome::read_something_else;
}

// `$` stands for the marker, `%` for its escaped form.
std::string with_marker(std::string text) {
  for (std::size_t at; (at = text.find('$')) != std::string::npos;) text.replace(at, 1, kMarker);
  for (std::size_t at; (at = text.find('%')) != std::string::npos;) {
    text.replace(at, 1, kEscapedMarker);
  }
  return text;
}

std::string import_document(std::string_view gateway, std::string_view revision) {
  return R"({"format":"f","version":3,"provider":{"id":"nvidia","name":"NVIDIA",)"
         R"("adapter":"nvidia","base_url":"https://integrate.api.nvidia.com/v1",)"
         R"("protocol":"chat_completions","auth_mode":"bearer"},"model":{"id":"m"},)"
         R"("client":"hermes","gateway":)" +
         std::string(gateway) + R"(,"processing_consent_revision":)" + std::string(revision) +
         R"(,"private_bootstrap":true})";
}

TEST(JsonReaderWipe, SecretFieldsLeaveNoCopyThroughEveryEntryPoint) {
  struct Row {
    const char* name;
    Outcome (*read)(Entry, std::string_view);
    std::string text;
    Outcome text_outcome;   // the two text entry points
    Outcome value_outcome;  // parse_json_value, then read_json_value
  };
  constexpr Outcome refused = Outcome::refused;
  constexpr Outcome marker = Outcome::read_the_marker;
  constexpr Outcome other = Outcome::read_something_else;
  const Row rows[] = {
      {"local key", &read_and_release<LocalConfig>, R"({"api_key":"$"})", marker, marker},
      {"local key with escapes, array form", &read_and_release<LocalConfig>, R"([null,"%"])",
       marker, marker},
      {"local key, then a refused selection", &read_and_release<LocalConfig>,
       R"({"api_key":"$","selection":7})", refused, refused},
      {"local key with escapes, then a refused selection", &read_and_release<LocalConfig>,
       R"({"api_key":"%","selection":[]})", refused, refused},
      {"whole record, then trailing text", &read_and_release<LocalConfig>, R"({"api_key":"$"} x)",
       refused, refused},
      {"local key given twice, the later one other", &read_and_release<LocalConfig>,
       R"({"api_key":"$","api_key":"later"})", refused, other},
      {"gateway token", &read_and_release<Gateway>,
       R"({"origin":"o","audience":"a","access_token":"$"})", marker, marker},
      {"gateway token with escapes, array form", &read_and_release<Gateway>, R"(["o","a","%","c"])",
       marker, marker},
      {"gateway token, then a missing audience", &read_and_release<Gateway>,
       R"({"access_token":"$","origin":"o"})", refused, refused},
      {"gateway token, then an extra element", &read_and_release<Gateway>, R"(["o","a","$","c",1])",
       refused, refused},
      {"document with a private token", &read_and_release<ImportDocument>,
       import_document(R"({"origin":"o","audience":"a","access_token":"%"})", R"("r")"), marker,
       marker},
      {"document refused after its gateway", &read_and_release<ImportDocument>,
       import_document(R"({"origin":"o","audience":"a","access_token":"$"})", "5"), refused,
       refused},
      {"account secret, then a refused flag", &read_and_release<AccountSecret>,
       R"({"secret":"$","accepted_gateway_processing":"yes","processing_consent_revision":"r"})",
       refused, refused},
  };
  for (const Row& row : rows) {
    const std::string text = with_marker(row.text);
    for (Entry entry : kAllEntries) {
      Outcome outcome = refused;
      EXPECT_EQ(leaks_during([&] { outcome = row.read(entry, text); }), 0)
          << row.name << " via " << entry;
      EXPECT_EQ(outcome, entry == Entry::value ? row.value_outcome : row.text_outcome)
          << row.name << " via " << entry;
    }
  }
}

// The value entry point above reads from a parsed value; here the value's
// own copies and replacements.
TEST(JsonReaderWipe, ParsedValuesReleaseTheirTextsWiped) {
  const std::string text = with_marker(R"({"outer":[{"key":"$"},"%"],"short":"x"})");
  const int leaks = leaks_during([&] {
    auto parsed = parse_json_value(text);
    ASSERT_TRUE(parsed);
    JsonValue copy = *parsed;
    copy.set("outer", JsonValue::string("replaced"));
    *parsed = std::move(copy);
  });
  EXPECT_EQ(leaks, 0);
}

// --- the vault record ------------------------------------------------------

const Binding kBinding{"tvcred_0123456789abcdef0123456789abcdef", "compatible",
                       "https://api.cerebras.ai"};
const Binding kOtherBinding{"tvcred_fedcba9876543210fedcba9876543210", "compatible",
                            "https://api.cerebras.ai"};

class VaultRecordWipe : public ::testing::Test {
 protected:
  test::TempDir dir_;
  test::ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.path().string()};
};

TEST_F(VaultRecordWipe, EncodingAndCreatingLeaveNoCopy) {
  const int encoding = leaks_during([] {
    const Record record{1, kBinding, SecretString(kMarker)};
    SecretString payload = encode_vault_record(record);
    EXPECT_NE(payload.view().find(kMarker), std::string_view::npos);
  });
  EXPECT_EQ(encoding, 0);
  // The creation encodes, reads the payload back and writes it; the fake
  // vault keeps it in wiping storage until it is destroyed.
  const int creating = leaks_during([] {
    test::FakeVault vault;
    ASSERT_TRUE(create_vault_credential(vault, kBinding, SecretString(kMarker)));
    auto secret = load_vault_secret(vault, kBinding);
    ASSERT_TRUE(secret);
    EXPECT_TRUE(secret->equals(kMarker));
  });
  EXPECT_EQ(creating, 0);
}

// What a payload's read-back gives: the marker, or one of the store's messages.
std::string outcome_of(const Result<SecretString>& r) {
  if (!r) return r.error().message;
  return r->equals(kMarker) ? "the marker" : "another secret";
}

TEST_F(VaultRecordWipe, ReadingBackLeavesNoCopyWhateverItGives) {
  const std::string binding = write_json_compact(kBinding);
  struct Row {
    const char* name;
    std::string payload;
    std::string expected;
  };
  const Row rows[] = {
      {"accepted", R"({"version":1,"binding":)" + binding + R"(,"secret":"$"})", "the marker"},
      {"accepted, with escapes", R"({"version":1,"binding":)" + binding + R"(,"secret":"%"})",
       "the marker"},
      {"refused after the secret was read",
       R"({"secret":"$","version":1,"binding":)" + binding + R"(,"extra":1})",
       "OS credential record is invalid; no credential fallback"},
      {"made for another binding",
       R"({"version":1,"binding":)" + write_json_compact(kOtherBinding) + R"(,"secret":"$"})",
       "OS credential binding mismatch; no credential fallback"},
      {"another version", R"({"version":2,"binding":)" + binding + R"(,"secret":"$"})",
       "OS credential binding mismatch; no credential fallback"},
      {"secret refused by the value rule",
       R"({"version":1,"binding":)" + binding + R"(,"secret":"$\t"})",
       "Credential must be nonempty, at most4096bytes and valid for a private HTTP header"},
  };
  for (const Row& row : rows) {
    const std::string payload = with_marker(row.payload);
    std::optional<test::FakeVault> vault(std::in_place);
    vault->put(kBinding.entry, payload);
    std::string outcome;
    EXPECT_EQ(leaks_during([&] {
                outcome = outcome_of(load_vault_secret(*vault, kBinding));
                vault.reset();
              }),
              0)
        << row.name;
    EXPECT_EQ(outcome, row.expected) << row.name;
  }
}

// --- HTTP header storage ---------------------------------------------------

TEST(HeadersWipe, NoReleasedBlockHoldsAHeaderValue) {
  struct Row {
    const char* name;
    void (*step)(http::Headers&);
  };
  const Row rows[] = {
      {"released", [](http::Headers&) {}},
      {"outgrown",
       [](http::Headers& h) {
         for (int i = 0; i < 100; ++i) h.add("X-Filler", "a value long enough to grow the storage");
       }},
      {"replaced by set", [](http::Headers& h) { h.set("Authorization", "Bearer other"); }},
      {"erased", [](http::Headers& h) { EXPECT_EQ(h.erase("authorization"), 1u); }},
      {"cleared", [](http::Headers& h) { h.clear(); }},
      {"copied and moved",
       [](http::Headers& h) {
         http::Headers copy = h;
         http::Headers moved = std::move(copy);
         EXPECT_EQ(moved.first("authorization"), kMarker);
       }},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(leaks_during([&] {
                http::Headers h;
                h.add("Accept", "*/*");
                h.add("Authorization", kMarker);
                row.step(h);
              }),
              0)
        << row.name;
  }
}

// --- Credential envelopes --------------------------------------------------

// The marker is the provider key or the community credential; each seal
// writes it into a claims text, and every path after that releases it.
class EnvelopeWipe : public ::testing::Test {
 protected:
  static constexpr std::int64_t kIssuedAt = 1700000000;  // the sample sessions' server time

  // The recipient's key, one that fails its check, and one that fails the seal.
  std::vector<std::pair<const char*, EnvelopeKey>> keys() const {
    EnvelopeKey bad_suite = recipient_.key();
    bad_suite.suite = "x";
    return {{"sealed", recipient_.key()},
            {"key check fails", bad_suite},
            {"seal fails", test::envelope_key_for(std::string(32, '\0'))}};
  }

  test::EnvelopeRecipient recipient_;
};

TEST_F(EnvelopeWipe, ProviderClaimsAreWipedOnEveryPath) {
  for (const auto& [name, key] : keys()) {
    const Session session = test::account_session(key, "vq_account");
    bool sealed = false;
    EXPECT_EQ(leaks_during([&] {
                sealed = seal_provider_envelope(session, HostedProvider::nvidia, kMarker, kIssuedAt)
                             .has_value();
              }),
              0)
        << name;
    EXPECT_EQ(sealed, key == recipient_.key()) << name;
  }
  Session oversized = test::account_session(recipient_.key(), "vq_account");
  oversized.tenant_id.assign(9200, 't');
  std::string message;
  EXPECT_EQ(leaks_during([&] {
              auto r =
                  seal_provider_envelope(oversized, HostedProvider::nvidia, kMarker, kIssuedAt);
              if (!r) message = r.error().message;
            }),
            0)
      << "over the header limit";
  EXPECT_EQ(message, kProviderEnvelopeLimitMessage);
}

TEST_F(EnvelopeWipe, CommunityClaimsAndTheCredentialCopyAreWipedOnEveryPath) {
  struct Row {
    const char* name;
    EnvelopeKey key;
    std::string path;
  };
  std::vector<Row> rows;
  for (const auto& [name, key] : keys()) rows.push_back({name, key, "/connect/community/o/v1"});
  rows.push_back({"over the header budget", recipient_.key(), std::string(9200, 'p')});
  rows.push_back({"cannot be written", recipient_.key(), "/connect/community/o/\xFF"});
  const std::string nonce(64, 'a');
  for (const Row& row : rows) {
    const community::Session session = test::community_session(row.key, "bearer");
    std::string message;
    EXPECT_EQ(leaks_during([&] {
                auto r = seal_community_request_envelope(session, kMarker, "POST", row.path, "{}",
                                                         nonce);
                if (!r) message = r.error().message;
              }),
              0)
        << row.name << " " << message;
  }
}

TEST_F(EnvelopeWipe, TheConsumedHeaderValueAndTheReplacedOneAreWiped) {
  std::vector<http::ClientHeader> headers;
  headers.push_back({std::string(ENVELOPE_HEADER), SecretString(kMarker), true});
  SecretString value("vlq1." + std::string(kMarker) + ".new");
  EXPECT_EQ(leaks_during([&] {
              std::optional<SecretString> replaced =
                  insert_provider_envelope_header(headers, std::move(value));
              EXPECT_TRUE(replaced);
            }),
            0);
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].value.view(), "vlq1." + std::string(kMarker) + ".new");
}

}  // namespace
}  // namespace vlq
