/*
 * Tests the settings file codec: the exact bytes encode_settings_file produces, what
 * deserialize_settings accepts and refuses, how repeated and unknown keys and map order are
 * handled, and whether clones are deep. Expected files are raw strings, and full_file replaces
 * their endpoint placeholders with constants from base/constants.hpp. first_start_settings and
 * full_settings build the matching Settings by hand, so each file and its builder must change
 * together.
 */
#include "records/settings.hpp"

#include "base/constants.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vlq {
namespace {

// The encoder's output for a first start: two-space indentation and empty maps as {}. account,
// selection and processing_consent_revision are written as null, while local_selection and
// local_api_key are left out entirely when none.
const std::string kFirstStartFile = R"({
  "version": 1,
  "port": 18763,
  "provider_keys": {},
  "local_auth": {
    "entry": "tvcred_0123456789abcdef0123456789abcdef",
    "provider_id": "compatible",
    "provider_origin": "http://127.0.0.1:18763"
  },
  "account": null,
  "selection": null,
  "processing_consent_revision": null,
  "community": {}
})";

// Each search resumes just past the inserted text, so replacement text that contains from is not
// scanned again. For example, replacing a with ab in aXa gives abXa; the search then restarts at
// index 2, finds the last a, and gives abXab.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Mirrors full_settings member for member. capabilities is written as an object and max_output as
// null because it is unset in full_settings.
std::string full_file() {
  std::string s = R"({
  "version": 1,
  "port": 18763,
  "provider_keys": {
    "nvidia": {
      "entry": "tvcred_11111111111111111111111111111111",
      "provider_id": "nvidia",
      "provider_origin": "NVIDIA_API_ORIGIN"
    },
    "cerebras": {
      "entry": "tvcred_22222222222222222222222222222222",
      "provider_id": "compatible",
      "provider_origin": "CEREBRAS_API_ORIGIN"
    }
  },
  "local_auth": {
    "entry": "tvcred_0123456789abcdef0123456789abcdef",
    "provider_id": "compatible",
    "provider_origin": "http://127.0.0.1:18763"
  },
  "account": {
    "entry": "tvcred_33333333333333333333333333333333",
    "provider_id": "compatible",
    "provider_origin": "SERVICE_BASE_URL"
  },
  "selection": {
    "provider": "nvidia",
    "model": {
      "id": "example/model-a",
      "context": 65536,
      "output": 8192,
      "reasoning": true,
      "default_reasoning_effort": "high"
    },
    "client": "codex_toml",
    "mode": "agent"
  },
  "local_selection": {
    "base_url": "http://127.0.0.1:8080/v1",
    "model": {
      "id": "example-local-model"
    },
    "client": "claude_code"
  },
  "local_api_key": {
    "entry": "tvcred_44444444444444444444444444444444",
    "provider_id": "compatible",
    "provider_origin": "http://127.0.0.1:8080"
  },
  "processing_consent_revision": "2026-10-26-transient-v1",
  "community": {
    "offer-example-1": {
      "selection": {
        "provider_id": "host-example",
        "endpoint_id": "endpoint-1",
        "offering_id": "offer-example-1",
        "material_revision_id": "material-1",
        "price_revision_id": "price-1",
        "privacy_revision_id": "privacy-1",
        "base_url": "https://203.0.113.7/v1",
        "auth_mode": "bearer",
        "served_model_id": "example-model",
        "profile": "vlq.chat.v1",
        "capabilities": {
          "tools": true
        },
        "context": 200000,
        "max_output": null,
        "privacy": {},
        "price": {},
        "provider_name": "Example Host",
        "connection_id": "connection-1",
        "tenant": "tenant-1",
        "client": "hermes",
        "mode": "agent"
      },
      "account": {
        "entry": "tvcred_55555555555555555555555555555555",
        "provider_id": "compatible",
        "provider_origin": "SERVICE_BASE_URL"
      },
      "provider_key": {
        "entry": "tvcred_66666666666666666666666666666666",
        "provider_id": "compatible",
        "provider_origin": "https://203.0.113.7"
      }
    }
  }
})";
  // The three placeholders are distinct and none contains another, so the passes do not interfere.
  s = replace_all(s, "NVIDIA_API_ORIGIN", NVIDIA_API_ORIGIN);
  s = replace_all(s, "CEREBRAS_API_ORIGIN", CEREBRAS_API_ORIGIN);
  return replace_all(s, "SERVICE_BASE_URL", SERVICE_BASE_URL);
}

// The least a valid file holds is version, port and the local auth binding; every other member
// keeps its default.
Settings first_start_settings() {
  Settings s;
  s.version = 1;
  s.port = 18763;
  s.local_auth = {"tvcred_0123456789abcdef0123456789abcdef", "compatible",
                  "http://127.0.0.1:18763"};
  return s;
}

Settings full_settings() {
  Settings s = first_start_settings();
  s.provider_keys[HostedProvider::nvidia] = {"tvcred_11111111111111111111111111111111", "nvidia",
                                             std::string(NVIDIA_API_ORIGIN)};
  s.provider_keys[HostedProvider::cerebras] = {"tvcred_22222222222222222222222222222222",
                                               "compatible", std::string(CEREBRAS_API_ORIGIN)};
  s.account = Binding{"tvcred_33333333333333333333333333333333", "compatible",
                      std::string(SERVICE_BASE_URL)};
  // Model members the file omits stay empty here; the file's context and output match the second
  // and third positions.
  s.selection = Selection{HostedProvider::nvidia,
                          {"example/model-a", 65536, 8192, {}, true, {}, "high"},
                          ClientKind::codex_toml,
                          ClientMode::agent};
  s.local_selection = LocalSelection{"http://127.0.0.1:8080/v1",
                                     {"example-local-model", {}, {}, {}, {}, {}, {}},
                                     ClientKind::claude_code};
  s.local_api_key =
      Binding{"tvcred_44444444444444444444444444444444", "compatible", "http://127.0.0.1:8080"};
  s.processing_consent_revision = "2026-10-26-transient-v1";
  // context is set but max_output is not, which the file shows as null. privacy and price are
  // empty objects, not null values.
  community::Selection o;
  o.provider_id = "host-example";
  o.endpoint_id = "endpoint-1";
  o.offering_id = "offer-example-1";
  o.material_revision_id = "material-1";
  o.price_revision_id = "price-1";
  o.privacy_revision_id = "privacy-1";
  o.base_url = "https://203.0.113.7/v1";
  o.auth_mode = "bearer";
  o.served_model_id = "example-model";
  o.profile = "vlq.chat.v1";
  o.capabilities.set("tools", JsonValue::boolean(true));
  o.context = 200000;
  o.privacy = JsonValue::empty_object();
  o.price = JsonValue::empty_object();
  o.provider_name = "Example Host";
  o.connection_id = "connection-1";
  o.tenant = "tenant-1";
  o.client = ClientKind::hermes;
  o.mode = ClientMode::agent;
  // The community map key equals the offering id, and the provider key is present here rather than
  // null.
  s.community["offer-example-1"] = CommunitySaved{
      o,
      {"tvcred_55555555555555555555555555555555", "compatible", std::string(SERVICE_BASE_URL)},
      Binding{"tvcred_66666666666666666666666666666666", "compatible", "https://203.0.113.7"}};
  return s;
}

// Each row is checked both ways: encoding must give the file byte for byte, and reading the file
// must give back the same Settings.
TEST(SettingsFile, ExamplesRoundTripByteForByte) {
  struct Row {
    const char* name;
    std::string file;
    Settings settings;
  };
  const Row rows[] = {
      {"first start", kFirstStartFile, first_start_settings()},
      {"every field", full_file(), full_settings()},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(encode_settings_file(row.settings), row.file) << row.name;
    auto read = deserialize_settings(row.file);
    ASSERT_TRUE(read) << row.name << ": " << read.error().message;
    EXPECT_EQ(*read, row.settings) << row.name;
  }
}

TEST(SettingsFile, AHandEditedFileIsNormalisedOnTheNextWrite) {
  // Members out of order, repeated map keys, an unknown offering key, a
  // final line break, null for members that are left out when none.
  std::string edited = full_file();
  // Each edit below searches for text that appears once in full_file, so one replace makes one
  // change.
  edited = replace_all(edited, "\"version\": 1,\n  \"port\": 18763,",
                       "\"port\": 18763, \"version\": 1,");
  // Puts a second entry for an existing provider key, in array form, before the real one. The
  // later repeated key wins, so the result still equals full_settings.
  edited = replace_all(edited, "\"provider_keys\": {\n",
                       "\"provider_keys\": {\n    \"cerebras\": [\"x\",\"y\",\"z\"],\n");
  // The unknown member carries a number beyond double range and deep nesting. The community
  // selection skips unknown keys whole, so neither affects the result.
  edited = replace_all(edited, "\"tenant\": \"tenant-1\",",
                       "\"tenant\": \"tenant-1\", \"future_field\": {\"deep\": [1e400, [[[]]]]},");
  edited += "\n";
  auto read = deserialize_settings(edited);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, full_settings());
  EXPECT_EQ(encode_settings_file(*read), full_file());

  // Missing maps read as empty and the null local members read as none. The output below shows
  // those members then left out, while account, selection and the consent revision are written as
  // null.
  auto minimal = deserialize_settings(
      R"({"local_auth":["e","compatible","http://127.0.0.1:1"],"port":1,"version":1,"local_selection":null,"local_api_key":null})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(
      encode_settings_file(*minimal),
      "{\n  \"version\": 1,\n  \"port\": 1,\n  \"provider_keys\": {},\n  \"local_auth\": {\n"
      "    \"entry\": \"e\",\n    \"provider_id\": \"compatible\",\n"
      "    \"provider_origin\": \"http://127.0.0.1:1\"\n  },\n  \"account\": null,\n"
      "  \"selection\": null,\n  \"processing_consent_revision\": null,\n  \"community\": {}\n}");
}

// An offering the reader accepts (the settings rules are not applied here).
const std::string kOfferingJson =
    R"({"provider_id":"p","endpoint_id":"e","offering_id":"o","material_revision_id":"m",)"
    R"("price_revision_id":"pr","privacy_revision_id":"pv","base_url":"https://h/v1","auth_mode":"none",)"
    R"("served_model_id":"s","profile":"vlq.chat.v1","capabilities":null,"privacy":30,"price":30.0,)"
    R"("provider_name":"n","connection_id":"c","tenant":"t","client":"hermes","mode":"mcp"})";

// Checks three things: a later repeated key replaces the earlier one in both maps, output order is
// set by the writer rather than by the input, and free JSON values keep integer versus floating
// kinds through a write and a read.
TEST(SettingsFile, MapsKeepTheirOrderAndTheLaterRepeatedEntry) {
  std::string text = R"({"version":1,"port":1,"local_auth":["e","p","o"],
    "provider_keys":{"cerebras":["c","p","o"],"nvidia":["n1","p","o"],"nvidia":["n2","p","o"]},
    "community":{"b":SAVED,"a":SAVED,"ab":SAVED,"a":SAVED2}})";
  // SAVED2 must be replaced before SAVED, since SAVED is a prefix of it and would leave a stray 2
  // behind.
  text = replace_all(text, "SAVED2", "[" + kOfferingJson + R"(,["acct2","p","o"],null])");
  text = replace_all(text, "SAVED",
                     R"({"selection":)" + kOfferingJson + R"(,"account":["acct","p","o"]})");
  auto read = deserialize_settings(text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->provider_keys.at(HostedProvider::nvidia).entry, "n2");
  EXPECT_EQ(read->community.at("a").account.entry, "acct2");
  const std::string file = encode_settings_file(*read);
  // The provider map comes out in the writer's order, not input order, so the provider read second
  // is written first.
  EXPECT_LT(file.find("\"nvidia\""), file.find("\"cerebras\""));
  // Community keys come out sorted by bytes: a, then ab, then b.
  EXPECT_LT(file.find("\"a\": {"), file.find("\"ab\": {"));
  EXPECT_LT(file.find("\"ab\": {"), file.find("\"b\": {"));
  // Free JSON values keep their number classes through a write and a read.
  auto again = deserialize_settings(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *read);
  EXPECT_EQ(again->community.at("b").selection.price.kind(), JsonValue::Kind::floating);
  EXPECT_FALSE(again->community.at("b").selection.context.has_value());
  // kOfferingJson has no context member, so it reads as none and is written back as null.
  EXPECT_NE(file.find("\"context\": null"), std::string::npos);
}

// Refused rows cover null or an array in place of a map, provider names outside the known set or
// in capitals, repeated or unknown top-level keys, a missing local_auth, a port above 65535,
// arrays too short or too long, a byte-order mark, and community entries of the wrong shape.
TEST(SettingsFile, RefusedFiles) {
  const std::string base = R"("version":1,"port":1,"local_auth":["e","p","o"])";
  struct Row {
    const char* name;
    std::string text;
  };
  const Row rows[] = {
      {"provider_keys null", "{" + base + R"(,"provider_keys":null})"},
      {"community null", "{" + base + R"(,"community":null})"},
      {"community array", "{" + base + R"(,"community":[]})"},
      {"provider key in capitals", "{" + base + R"(,"provider_keys":{"NVIDIA":["e","p","o"]}})"},
      {"unknown provider key", "{" + base + R"(,"provider_keys":{"openai":["e","p","o"]}})"},
      {"repeated top-level key", "{" + base + R"(,"port":1})"},
      {"unknown top-level key", "{" + base + R"(,"theme":"dark"})"},
      {"missing local_auth", R"({"version":1,"port":1})"},
      {"port out of range", R"({"version":1,"port":65536,"local_auth":["e","p","o"]})"},
      {"array of three", R"([1,1,{}])"},
      {"array of eleven", R"([1,1,{},["e","p","o"],null,null,null,null,null,{},1])"},
      {"byte-order mark", "\xEF\xBB\xBF{" + base + "}"},
      {"community entry of two elements", "{" + base + R"(,"community":{"x":[{},["e","p","o"]]}})"},
      {"unknown key in a community entry", "{" + base + R"(,"community":{"x":{"extra":1}}})"},
  };
  for (const Row& row : rows) EXPECT_FALSE(deserialize_settings(row.text)) << row.name;

  // Four elements is the shortest array form accepted, since local_auth is the fourth member; the
  // later members take their defaults.
  auto four = deserialize_settings(R"([1,1,{},["e","p","o"]])");
  ASSERT_TRUE(four);
  EXPECT_EQ(four->local_auth.entry, "e");
  EXPECT_TRUE(four->community.empty());
}

// The array form of a saved community connection has exactly its three
// elements: the provider key is optional but never left off the end.
TEST(SettingsFile, ACommunityEntryInArrayFormHasThreeElements) {
  // Bindings are read in array form, and the reader does not apply the settings rules, so these
  // placeholder values are accepted.
  const std::string binding = R"(["e","p","o"])";
  struct Row {
    const char* name;
    std::string entry;
    std::string message;  // empty: accepted
  };
  // Two and four elements are refused with a length message; a third element that is null or a
  // binding is accepted.
  const Row rows[] = {
      {"no provider key element", "[" + kOfferingJson + "," + binding + "]",
       "invalid length 2, expected struct CommunitySaved with 3 elements"},
      {"null provider key", "[" + kOfferingJson + "," + binding + ",null]", ""},
      {"provider key", "[" + kOfferingJson + "," + binding + "," + binding + "]", ""},
      {"an element too many", "[" + kOfferingJson + "," + binding + ",null,null]",
       "invalid length 4, expected struct CommunitySaved with 3 elements"},
  };
  for (const Row& row : rows) {
    auto read = deserialize_settings(R"({"version":1,"port":1,"local_auth":["e","p","o"],)"
                                     R"("community":{"o":)" +
                                     row.entry + "}}");
    if (row.message.empty()) {
      ASSERT_TRUE(read) << row.name << ": " << read.error().message;
      EXPECT_EQ(read->community.at("o").selection.offering_id, "o") << row.name;
    } else {
      ASSERT_FALSE(read) << row.name;
      EXPECT_EQ(read.error().message, row.message) << row.name;
    }
  }
}

// The changes to the copy reach into the capabilities object, the provider map and the selection's
// model. The original still equals a fresh full_settings, so none of them was shared.
TEST(SettingsFile, ClonesShareNothing) {
  const Settings original = full_settings();
  Settings copy = clone_settings(original);
  copy.community.begin()->second.selection.capabilities.set("tools", JsonValue::boolean(false));
  copy.provider_keys.erase(HostedProvider::nvidia);
  copy.selection->model.id = "other";
  EXPECT_EQ(original, full_settings());
  CommunitySaved saved = clone_community_saved(original.community.begin()->second);
  EXPECT_EQ(saved, original.community.begin()->second);
}

}  // namespace
}  // namespace vlq
