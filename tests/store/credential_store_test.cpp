/*
 * Runs the credential store over a fake vault. It covers the value check, fresh bindings, the
 * exact payload written, the strict rules for reading a payload back, and how each operation turns
 * backend faults and lock problems into its own message. Create, exists and delete check their
 * inputs first and then take the management lock in a directory under LOCALAPPDATA, or under
 * XDG_DATA_HOME when LOCALAPPDATA is unset. Only after reading the entry do they write or remove.
 * The fixture points LOCALAPPDATA at a fresh temporary directory and owns one FakeVault, while
 * some tests make their own vault to start from empty call counts.
 */
#include "store/credential_store.hpp"

#include "records/settings_validation.hpp"
#include "support/fake_vault.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace vlq {
namespace {

using namespace std::chrono_literals;
using test::FakeVault;
using test::FakeVaultAbort;
using test::Fault;
using test::ScopedEnv;
using test::TempDir;
using test::VaultOp;
namespace fs = std::filesystem;

// The messages, copied here rather than shared with the code, so that a
// changed byte in either place shows.
constexpr const char* kValueRefused =
    "Credential must be nonempty, at most4096bytes and valid for a private HTTP header";
constexpr const char* kUserCache = "OS credential-store user cache is unavailable";
constexpr const char* kCannotOpenDirectory =
    "Cannot open OS credential-store coordination directory";
constexpr const char* kCannotOpenLock = "Cannot open OS credential-store coordination lock";
// Every operation gives this message when the backend read fails, since create, exists and delete
// all read the entry before anything else.
constexpr const char* kReadFailed = "OS credential store read failed; no credential fallback";
constexpr const char* kInvalid = "OS credential record is invalid; no credential fallback";
// Also given for a stored record whose version is in range but is not 1, such as 0 or 2.
constexpr const char* kMismatch = "OS credential binding mismatch; no credential fallback";
constexpr const char* kExists = "OS credential entry already exists; choose a new entry ID";
constexpr const char* kCannotEncode = "Cannot encode OS credential record";
constexpr const char* kWriteFailed = "OS credential store write failed";
constexpr const char* kDeleteFailed = "OS credential store delete failed";
// Given for any entry that is not exactly tvcred_ followed by 32 lowercase hexadecimal characters.
constexpr const char* kBadEntry =
    "Credential entry must be tvcred_ followed by 32 lowercase hexadecimal characters";

// A create that is still pending after this long is taken as waiting on the lock.
constexpr auto kStillWaiting = 200ms;

const Binding kBinding{"tvcred_0123456789abcdef0123456789abcdef", "compatible",
                       "https://api.cerebras.ai"};
// Differs from kBinding only by uppercase hexadecimal in the entry, which the entry check refuses.
const Binding kBadBinding{"tvcred_0123456789ABCDEF0123456789abcdef", "compatible",
                          "https://api.cerebras.ai"};

// Encodes a record the way create does, so that tests can plant payloads. The version is cast to
// uint8_t, so versions outside 0 to 255 are planted as hand-written JSON text instead.
std::string payload_of(const Binding& binding, std::string_view secret, int version = 1) {
  Record record{static_cast<std::uint8_t>(version), binding, SecretString(secret)};
  return std::string(encode_vault_record(record).view());
}

std::string message_of(const Result<void>& r) {
  return r ? "ok" : r.error().message;
}
template <class T>
std::string message_of(const Result<T>& r) {
  return r ? "ok" : r.error().message;
}

class CredentialStoreTest : public ::testing::Test {
 protected:
  // The lock file the operations create under LOCALAPPDATA; tests check that it exists, block on
  // it, or put a directory in its place.
  fs::path lock_path() const {
    return dir_.path() / "example.velquist.connector" / "management.lock";
  }

  // Follows the same order as the operations: open the entry, take the lock, then read. An error
  // from either earlier step is returned as it stands.
  Result<std::optional<Record>> read_record(const Binding& binding) {
    auto entry = open_vault_entry(vault_, binding);
    if (!entry) return entry.error();
    auto lock = lock_vault_management();
    if (!lock) return lock.error();
    return read_vault_record(*entry, binding, *lock);
  }

  TempDir dir_;
  ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.path().string()};
  FakeVault vault_;
};

TEST(CheckCredentialValue, Table) {
  struct Row {
    const char* name;
    std::string value;
    bool accepted;
  };
  // Accepted values have 1 to 4096 bytes, no space, no byte below 0x20 and no DEL 0x7F. Bytes 0x80
  // and above pass, because this check does not look at UTF-8.
  const Row rows[] = {
      {"one byte", "a", true},
      {"4096 bytes", std::string(4096, 'k'), true},
      {"printable ASCII", "!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", true},
      {"UTF-8 letters", "cl\xC3\xA9-\xE2\x82\xAC", true},
      {"bytes 0x80 and 0xFF", "\x80\xFF", true},
      {"empty", "", false},
      {"4097 bytes", std::string(4097, 'k'), false},
      {"space", "a b", false},
      {"tab", "a\tb", false},
      {"line feed", "ab\n", false},
      {"form feed", "\fab", false},
      {"carriage return", "a\rb", false},
      {"NUL", std::string("a\0b", 3), false},
      {"other control", "a\x1F", false},
      {"DEL", "a\x7F", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto checked = check_credential_value(row.value);
    EXPECT_EQ(message_of(checked), row.accepted ? "ok" : kValueRefused);
  }
}

// An entry ID is tvcred_ plus 32 characters, so 7 + 32 = 39 bytes, and two calls give different
// IDs. The provider fields are taken as given.
TEST(NewCredentialBinding, MakesAFreshCheckedEntryId) {
  auto a = new_credential_binding("compatible", "http://127.0.0.1:18763");
  auto b = new_credential_binding("nvidia", "https://integrate.api.nvidia.com");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->entry.size(), 39u);
  EXPECT_TRUE(a->entry.starts_with("tvcred_"));
  EXPECT_EQ(a->provider_id, "compatible");
  EXPECT_EQ(a->provider_origin, "http://127.0.0.1:18763");
  EXPECT_NE(a->entry, b->entry);
  EXPECT_TRUE(validate_binding(*a));
  EXPECT_TRUE(validate_binding(*b));
  // Nothing is checked at birth.
  EXPECT_TRUE(new_credential_binding("Other", "not a url"));
}

// Create stores compact JSON with the keys version, binding and secret in that order. The label is
// the entry, a dot and the service ID. The lock file comes into being as a side effect.
TEST_F(CredentialStoreTest, CreateWritesTheCompactRecordUnderItsTargetName) {
  ASSERT_TRUE(create_vault_credential(vault_, kBinding, SecretString("s3cr\xC3\xA9t")));
  EXPECT_EQ(vault_.payload(kBinding.entry),
            "{\"version\":1,\"binding\":{\"entry\":\"tvcred_0123456789abcdef0123456789abcdef\","
            "\"provider_id\":\"compatible\",\"provider_origin\":\"https://api.cerebras.ai\"},"
            "\"secret\":\"s3cr\xC3\xA9t\"}");
  EXPECT_EQ(vault_.label(kBinding.entry),
            "tvcred_0123456789abcdef0123456789abcdef.example.velquist.connector");
  EXPECT_TRUE(fs::is_regular_file(lock_path()));

  auto record = read_record(kBinding);
  ASSERT_TRUE(record);
  ASSERT_TRUE(record->has_value());
  EXPECT_EQ((*record)->version, 1);
  EXPECT_EQ((*record)->binding, kBinding);
  EXPECT_EQ((*record)->secret.view(), "s3cr\xC3\xA9t");
}

TEST_F(CredentialStoreTest, CreateExistsDeleteRoundTrip) {
  // Before create the entry is absent, which is a successful false.
  EXPECT_EQ(vault_credential_exists(vault_, kBinding).value(), false);
  ASSERT_TRUE(create_vault_credential(vault_, kBinding, SecretString("secret")));
  EXPECT_EQ(vault_credential_exists(vault_, kBinding).value(), true);
  ASSERT_TRUE(delete_vault_credential(vault_, kBinding));
  EXPECT_EQ(vault_.entry_count(), 0u);
  EXPECT_EQ(vault_credential_exists(vault_, kBinding).value(), false);

  // Deleting what is absent succeeds without a delete call.
  const int removes = vault_.calls(VaultOp::remove);
  EXPECT_TRUE(delete_vault_credential(vault_, kBinding));
  EXPECT_EQ(vault_.calls(VaultOp::remove), removes);
  auto absent = read_record(kBinding);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

// The payload limit is checked by this layer, before the backend is called.
TEST_F(CredentialStoreTest, PayloadLimit) {
  // overhead is the payload size with an empty secret. For a limit L, a secret of L - overhead
  // bytes fills the payload exactly, and one byte more overflows it. A 4096-byte secret also fails
  // the write, which shows L - overhead is below 4096. At 4097 bytes the value check refuses the
  // secret before any size check is reached.
  const std::size_t overhead = payload_of(kBinding, "").size();
  ASSERT_LT(overhead, VAULT_BLOB_LIMIT);
  struct Row {
    const char* name;
    std::size_t secret_size;
    const char* message;
  };
  const Row rows[] = {
      {"payload of exactly the limit", VAULT_BLOB_LIMIT - overhead, "ok"},
      {"one byte over the limit", VAULT_BLOB_LIMIT - overhead + 1, kWriteFailed},
      {"largest acceptable secret", 4096, kWriteFailed},
      {"secret over the value limit", 4097, kValueRefused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeVault vault;
    auto created =
        create_vault_credential(vault, kBinding, SecretString(std::string(row.secret_size, 'k')));
    EXPECT_EQ(message_of(created), row.message);
    // A refused payload never reaches the backend: no write call is made and no entry exists.
    EXPECT_EQ(vault.calls(VaultOp::write), created ? 1 : 0);
    EXPECT_EQ(vault.entry_count(), created ? 1u : 0u);
  }
}

// Whatever an entry already holds stays as it was.
TEST_F(CredentialStoreTest, CreateNeverOverwrites) {
  Binding other_origin = kBinding;
  other_origin.provider_origin = "https://integrate.api.nvidia.com";
  struct Row {
    const char* name;
    std::string stored;
    const char* message;
  };
  // Create reads an entry that is already there and says why it cannot be used, with the same
  // checks a read applies: an exists error for a good record, or else the invalid, mismatch or
  // value message.
  const Row rows[] = {
      {"acceptable payload", payload_of(kBinding, "old-secret"), kExists},
      {"invalid payload", "not json", kInvalid},
      {"payload of another binding", payload_of(other_origin, "old-secret"), kMismatch},
      {"stored secret fails the value rule", payload_of(kBinding, ""), kValueRefused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeVault vault;
    vault.put(kBinding.entry, row.stored);
    EXPECT_EQ(message_of(create_vault_credential(vault, kBinding, SecretString("new-secret"))),
              row.message);
    EXPECT_EQ(vault.payload(kBinding.entry), row.stored);
    // The stored payload is untouched and no write was tried.
    EXPECT_EQ(vault.calls(VaultOp::write), 0);
  }
}

// A secret the payload reader would not give back is refused before it is
// written, so that no entry is made that can never be read.
TEST_F(CredentialStoreTest, SecretThatIsNotUtf8IsNotWritten) {
  // The value check alone would accept these high bytes, so the refusal comes from encoding the
  // record, before any write.
  EXPECT_EQ(message_of(create_vault_credential(vault_, kBinding, SecretString("\xC3(\xFF"))),
            kCannotEncode);
  EXPECT_EQ(vault_.calls(VaultOp::write), 0);
  EXPECT_EQ(vault_.entry_count(), 0u);
}

TEST_F(CredentialStoreTest, ReadBackIsStrict) {
  const std::string entry = kBinding.entry;
  const std::string binding_object = "{\"entry\":\"" + entry +
                                     "\",\"provider_id\":\"compatible\","
                                     "\"provider_origin\":\"https://api.cerebras.ai\"}";
  const std::string binding_array =
      "[\"" + entry + "\",\"compatible\",\"https://api.cerebras.ai\"]";
  // Builds the object form with a given version and secret token, keeping the binding fixed, so a
  // single field varies per row.
  auto object = [&](std::string_view version, std::string_view secret) {
    return "{\"version\":" + std::string(version) + ",\"binding\":" + binding_object +
           ",\"secret\":" + std::string(secret) + "}";
  };
  struct Row {
    const char* name;
    std::string stored;
    const char* message;  // "ok": the secret "s3cret" is read
  };
  // Accepted are the written object, an array form of version, binding and secret, any key order
  // with surrounding whitespace, and JSON escapes. Extra, repeated or missing keys, wrong array
  // lengths, trailing data, and versions that are non-integer or outside 0 to 255 are invalid.
  // Versions 0 and 2 and any other binding are mismatches, and a bad secret fails the value rule.
  const std::vector<Row> rows = {
      {"written form", payload_of(kBinding, "s3cret"), "ok"},
      {"array form", "[1," + binding_array + ",\"s3cret\"]", "ok"},
      {"keys in another order, whitespace around",
       " \t\r\n{ \"secret\" : \"s3cret\", \"binding\": " + binding_array + ", \"version\": 1 }\n",
       "ok"},
      {"escaped secret", object("1", "\"s3\\u0063ret\""), "ok"},
      {"extra key", object("1", "\"s3cret\",\"x\":0"), kInvalid},
      {"repeated key", object("1", "\"s3cret\",\"version\":1"), kInvalid},
      {"missing key", "{\"version\":1,\"binding\":" + binding_object + "}", kInvalid},
      {"array too short", "[1," + binding_array + "]", kInvalid},
      {"array too long", "[1," + binding_array + ",\"s3cret\",null]", kInvalid},
      {"version 2", object("2", "\"s3cret\""), kMismatch},
      {"version 0", object("0", "\"s3cret\""), kMismatch},
      {"version 256", object("256", "\"s3cret\""), kInvalid},
      {"version -1", object("-1", "\"s3cret\""), kInvalid},
      {"version 1.0", object("1.0", "\"s3cret\""), kInvalid},
      {"version as text", object("\"1\"", "\"s3cret\""), kInvalid},
      {"trailing text", payload_of(kBinding, "s3cret") + "x", kInvalid},
      {"second value", payload_of(kBinding, "s3cret") + " {}", kInvalid},
      {"NUL after the value", payload_of(kBinding, "s3cret") + std::string(1, '\0'), kInvalid},
      {"empty payload", "", kInvalid},
      {"secret not a string", object("1", "42"), kInvalid},
      {"other entry",
       payload_of(
           {"tvcred_ffffffffffffffffffffffffffffffff", "compatible", "https://api.cerebras.ai"},
           "s3cret"),
       kMismatch},
      {"other provider id", payload_of({entry, "nvidia", "https://api.cerebras.ai"}, "s3cret"),
       kMismatch},
      {"other origin", payload_of({entry, "compatible", "https://api.cerebras.ai:8443"}, "s3cret"),
       kMismatch},
      {"empty secret", object("1", "\"\""), kValueRefused},
      {"secret with a space", object("1", "\"s3 cret\""), kValueRefused},
      {"secret with an escaped NUL", object("1", "\"s3\\u0000cret\""), kValueRefused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vault_.put(entry, row.stored);
    auto record = read_record(kBinding);
    EXPECT_EQ(message_of(record), row.message);
    if (record) {
      ASSERT_TRUE(record->has_value());
      EXPECT_EQ((*record)->secret.view(), "s3cret");
    }
    const bool acceptable = std::string_view(row.message) == "ok";
    // exists gives the same message as the read, since it applies the same checks.
    EXPECT_EQ(message_of(vault_credential_exists(vault_, kBinding)), row.message);
    // Deletion removes only what provably belongs to the binding.
    EXPECT_EQ(message_of(delete_vault_credential(vault_, kBinding)), row.message);
    EXPECT_EQ(vault_.payload(entry).has_value(), !acceptable);
  }
}

TEST_F(CredentialStoreTest, BackendFailuresBecomeTheOperationsMessages) {
  const std::string stored = payload_of(kBinding, "s3cret");
  struct Row {
    const char* name;
    VaultOp op;
    Fault fault;
    bool stored_before;
    const char* create;
    const char* exists;
    const char* remove;
  };
  // With a failing write, exists finds nothing and delete ends early on the absent entry, so both
  // give "ok". With a failing remove, create sees the stored record and reports that it exists.
  const Row rows[] = {
      {"read fails, entry absent", VaultOp::read, Fault::fail, false, kReadFailed, kReadFailed,
       kReadFailed},
      {"read fails, entry present", VaultOp::read, Fault::fail, true, kReadFailed, kReadFailed,
       kReadFailed},
      {"write fails", VaultOp::write, Fault::fail, false, kWriteFailed, "ok", "ok"},
      {"delete fails", VaultOp::remove, Fault::fail, true, kExists, "ok", kDeleteFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeVault vault;
    if (row.stored_before) vault.put(kBinding.entry, stored);
    vault.inject(row.op, row.fault);
    EXPECT_EQ(message_of(create_vault_credential(vault, kBinding, SecretString("s3cret"))),
              row.create);
    EXPECT_EQ(message_of(vault_credential_exists(vault, kBinding)), row.exists);
    EXPECT_EQ(message_of(delete_vault_credential(vault, kBinding)), row.remove);
    // No row changes whether an entry is stored for the binding.
    EXPECT_EQ(vault.payload(kBinding.entry).has_value(), row.stored_before);
  }
}

TEST_F(CredentialStoreTest, FaultsAreScopedToTheirEntry) {
  Binding other = kBinding;
  other.entry = "tvcred_ffffffffffffffffffffffffffffffff";
  // The fault is tied to the other entry's ID, so only writes to that entry fail.
  vault_.inject(VaultOp::write, Fault::fail, other.entry);
  EXPECT_EQ(message_of(create_vault_credential(vault_, other, SecretString("a"))), kWriteFailed);
  EXPECT_TRUE(create_vault_credential(vault_, kBinding, SecretString("b")));
}

// Each check runs before the next one is looked at, and none of them touches
// the vault or the lock directory.
TEST_F(CredentialStoreTest, InputChecksComeFirstInTheirOrder) {
  struct Row {
    const char* name;
    std::optional<std::string> local_app_data;
    std::string secret;
    Binding binding;
    const char* create;
    const char* others;  // exists and delete
  };
  // For create the checks run in this order: secret value, then binding, then the place of the
  // user cache. Exists and delete take no secret, so the binding check comes first for them. An
  // empty LOCALAPPDATA is refused the same way as a relative one.
  const Row rows[] = {
      {"bad secret, bad binding, relative LOCALAPPDATA", "relative", "", kBadBinding, kValueRefused,
       kBadEntry},
      {"bad binding, relative LOCALAPPDATA", "relative", "s3cret", kBadBinding, kBadEntry,
       kBadEntry},
      {"relative LOCALAPPDATA", "relative", "s3cret", kBinding, kUserCache, kUserCache},
      {"empty LOCALAPPDATA", "", "s3cret", kBinding, kUserCache, kUserCache},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Sets or unsets LOCALAPPDATA for this row only, over the fixture's value.
    ScopedEnv env("LOCALAPPDATA", row.local_app_data);
    EXPECT_EQ(message_of(create_vault_credential(vault_, row.binding, SecretString(row.secret))),
              row.create);
    EXPECT_EQ(message_of(vault_credential_exists(vault_, row.binding)), row.others);
    EXPECT_EQ(message_of(delete_vault_credential(vault_, row.binding)), row.others);
  }
  // No input failure reached the vault or created the coordination directory.
  EXPECT_EQ(vault_.total_calls(), 0);
  EXPECT_FALSE(fs::exists(dir_.path() / "example.velquist.connector"));
}

TEST_F(CredentialStoreTest, LockPlaceFailures) {
  const fs::path file = dir_.path() / "a-file";
  { std::ofstream(file) << "x"; }
  {
    SCOPED_TRACE("base is a file");
    // With a regular file as the base, the coordination directory cannot be opened.
    ScopedEnv env("LOCALAPPDATA", file.string());
    EXPECT_EQ(message_of(lock_vault_management()), kCannotOpenDirectory);
  }
  {
    SCOPED_TRACE("lock file is a directory");
    // The directory exists now, but a directory at the lock file's path makes opening the lock
    // fail.
    fs::create_directories(lock_path());
    EXPECT_EQ(message_of(vault_credential_exists(vault_, kBinding)), kCannotOpenLock);
  }
  EXPECT_EQ(vault_.total_calls(), 0);
}

TEST_F(CredentialStoreTest, WithoutLocalAppDataTheLockIsUnderXdgDataHome) {
  const TempDir xdg;
  ScopedEnv unset("LOCALAPPDATA", std::nullopt);
  ScopedEnv data_home("XDG_DATA_HOME", xdg.path().string());
  EXPECT_TRUE(create_vault_credential(vault_, kBinding, SecretString("s3cret")));
  EXPECT_TRUE(fs::is_regular_file(xdg.path() / "example.velquist.connector" / "management.lock"));
}

// A default FileLock holds nothing, and reading with it throws std::logic_error before any vault
// call.
TEST_F(CredentialStoreTest, ReadingRequiresTheLock) {
  auto entry = open_vault_entry(vault_, kBinding);
  ASSERT_TRUE(entry);
  const FileLock not_held;
  EXPECT_THROW((void)read_vault_record(*entry, kBinding, not_held), std::logic_error);
  EXPECT_EQ(vault_.total_calls(), 0);
}

// A vault call that ends abnormally still releases the lock on its way out.
TEST_F(CredentialStoreTest, AbnormalEndReleasesTheLock) {
  // The write throws FakeVaultAbort out of create while the lock is held.
  vault_.inject(VaultOp::write, Fault::abort);
  EXPECT_THROW((void)create_vault_credential(vault_, kBinding, SecretString("s3cret")),
               FakeVaultAbort);
  // Taking the lock without waiting succeeds only if the exception released it on its way out.
  EXPECT_TRUE(lock_file(lock_path(), LockWait::fail_immediately));
  vault_.clear_faults();
  EXPECT_TRUE(create_vault_credential(vault_, kBinding, SecretString("s3cret")));
}

TEST_F(CredentialStoreTest, OperationsOfManyThreadsNeverOverlap) {
  // Every fake call lasts 2 ms, so operations not kept apart by the lock would show overlap.
  vault_.set_call_duration(2ms);
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  std::vector<std::future<std::string>> results;
  for (int t = 0; t < kThreads; ++t) {
    results.push_back(std::async(std::launch::async, [this] {
      for (int i = 0; i < kRounds; ++i) {
        auto binding = new_credential_binding("compatible", "https://api.cerebras.ai").value();
        std::string step = message_of(create_vault_credential(vault_, binding, SecretString("k")));
        if (step != "ok") return step;
        auto exists = vault_credential_exists(vault_, binding);
        if (!exists || !*exists) return std::string("not found after create");
        step = message_of(delete_vault_credential(vault_, binding));
        if (step != "ok") return step;
      }
      return std::string("ok");
    }));
  }
  for (auto& r : results) EXPECT_EQ(r.get(), "ok");
  // At most one vault call was ever in progress at a time.
  EXPECT_EQ(vault_.max_overlap(), 1);
  // Each round makes five calls: create reads then writes, exists reads, and delete reads then
  // removes, so 4 × 5 × 5 = 100 calls.
  EXPECT_EQ(vault_.total_calls(), kThreads * kRounds * 5);  // read+write, read, read+remove
}

// Another connector process of the user holds the lock (with its own data
// directory, the same LOCALAPPDATA): this process waits without calling the
// vault, and goes on once that process lets go.
TEST_F(CredentialStoreTest, AnotherProcessHoldingTheLockMakesOperationsWait) {
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child takes the lock in its own process, reports 'y' or 'n', then holds the lock until it
  // reads the go byte and exits.
  if (pid == 0) {
    auto lock = lock_vault_management();
    const char ok = lock ? 'y' : 'n';
    (void)!::write(from_child[1], &ok, 1);
    char go;
    (void)!::read(to_child[0], &go, 1);
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(from_child[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  auto created = std::async(std::launch::async, [this] {
    return message_of(create_vault_credential(vault_, kBinding, SecretString("s3cret")));
  });
  // After 200 ms the create is still pending and has made no vault call, so it waits on the lock
  // before touching the vault.
  EXPECT_EQ(created.wait_for(kStillWaiting), std::future_status::timeout);
  EXPECT_EQ(vault_.total_calls(), 0);

  (void)!::write(to_child[1], "g", 1);
  // Once the child has the go byte and exits, its lock goes with it and the create completes.
  EXPECT_EQ(created.get(), "ok");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
}

}  // namespace
}  // namespace vlq
