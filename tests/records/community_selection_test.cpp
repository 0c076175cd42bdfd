/*
 * Checks community::Selection in several ways: reading it from an object, an array or a parsed
 * value, writing its value form, validating it, turning it into a Model, and comparing a fetched
 * offering with a saved one. good_offering builds the selection that kOfferingJson describes. The
 * validation and comparison tables each change a fresh copy of it per row. The object reader
 * ignores unknown keys but refuses bad values, and the array reader takes exactly twenty values.
 */
#include "records/community_selection.hpp"

#include "records/entry_points.hpp"
#include "records/json_write.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vlq {
namespace {

// Every field is filled, client and mode included, but context and max_output stay empty, so the
// round trips also cover absent limits.
community::Selection good_offering() {
  community::Selection o;
  o.provider_id = "host-1";
  o.endpoint_id = "endpoint_1";
  o.offering_id = "offer-1";
  o.material_revision_id = "m1";
  o.price_revision_id = "p1";
  o.privacy_revision_id = "v1";
  o.base_url = "https://host.example/v1";
  o.auth_mode = "bearer";
  o.served_model_id = "served/model";
  o.profile = "vlq.chat.v1";
  o.capabilities = *parse_json_value(R"({"tools":true})");
  o.privacy = *parse_json_value(R"({"retention":30,"train":false})");
  o.price = *parse_json_value(R"({"input":0.5})");
  o.provider_name = "Host";
  o.connection_id = "conn-1";
  o.tenant = "tenant-1";
  o.client = ClientKind::codex_toml;
  o.mode = ClientMode::agent;
  return o;
}

// Here privacy lists train before retention, while good_offering parses retention first. The two
// still compare equal, so JsonValue equality does not depend on member order.
const std::string kOfferingJson =
    R"({"provider_id":"host-1","endpoint_id":"endpoint_1","offering_id":"offer-1","material_revision_id":"m1",)"
    R"("price_revision_id":"p1","privacy_revision_id":"v1","base_url":"https://host.example/v1",)"
    R"("auth_mode":"bearer","served_model_id":"served/model","profile":"vlq.chat.v1",)"
    R"("capabilities":{"tools":true},"privacy":{"train":false,"retention":30},"price":{"input":0.5},)"
    R"("provider_name":"Host","connection_id":"conn-1","tenant":"tenant-1","client":"codex_toml","mode":"agent"})";

// The comma and the member go in before the last byte, which must be the closing brace. For
// example, {"a":1} with the member "b":2 becomes {"a":1,"b":2}.
std::string with_member(std::string json, const std::string& member) {
  json.insert(json.size() - 1, "," + member);
  return json;
}

TEST(CommunitySelection, ReadingThroughEveryEntryPoint) {
  struct Row {
    const char* name;
    std::string text;
    bool accepted;
  };
  // A key in another letter case is unknown, so Provider_id is ignored rather than refused.
  // context must be a non-negative integer with no fraction or exponent that fits in 64 bits;
  // 18446744073709551616 is 2^64 and is refused.
  const Row rows[] = {
      {"all required keys", kOfferingJson, true},
      {"limits null",
       with_member(with_member(kOfferingJson, R"("context":null)"), R"("max_output":null)"), true},
      {"unknown keys ignored",
       with_member(with_member(kOfferingJson, R"("extra":{"a":[1]})"), R"("extra":null)"), true},
      {"key differing in case is unknown", with_member(kOfferingJson, R"("Provider_id":"x")"),
       true},
      {"negative context", with_member(kOfferingJson, R"("context":-1)"), false},
      {"fractional context", with_member(kOfferingJson, R"("context":1.5)"), false},
      {"exponent context", with_member(kOfferingJson, R"("context":1e3)"), false},
      {"string context", with_member(kOfferingJson, R"("context":"5")"), false},
      {"context beyond 64 bits", with_member(kOfferingJson, R"("context":18446744073709551616)"),
       false},
      {"null in place of the record", "null", false},
      {"string in place of the record", R"("x")", false},
  };
  for (const Row& row : rows) {
    // Every row is tried through each entry in kAllEntries, and each entry must give the row's
    // expected result.
    for (Entry entry : kAllEntries) {
      EXPECT_EQ(read_via<community::Selection>(entry, row.text).has_value(), row.accepted)
          << row.name << " via " << entry;
    }
  }
  auto read = read_json_text<community::Selection>(kOfferingJson);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, good_offering());

  std::string missing_price = kOfferingJson;
  // 22 is the length of the price member with its trailing comma. Without price the record is
  // refused.
  missing_price.replace(missing_price.find(R"("price":{"input":0.5},)"), 22, "");
  EXPECT_FALSE(read_json_text<community::Selection>(missing_price));

  // A repeated field key: refused in text, the later one read from a parsed value.
  const std::string twice = with_member(kOfferingJson, R"("tenant":"tenant-2")");
  EXPECT_FALSE(read_via<community::Selection>(Entry::text, twice));
  auto merged = read_via<community::Selection>(Entry::value, twice);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->tenant, "tenant-2");
}

TEST(CommunitySelection, ArrayFormHoldsTwentyValues) {
  // Ten strings, five nulls, then five more strings. The nulls leave context absent and
  // capabilities a JSON null.
  const std::string twenty =
      R"(["p","e","o","m","pr","pv","https://h","none","s","vlq.chat.v1",null,null,null,null,null,"n","c","t","hermes","mcp"])";
  auto r = read_json_text<community::Selection>(twenty);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->context.has_value());
  EXPECT_TRUE(r->capabilities.is_null());
  std::string nineteen = twenty;
  // Dropping the "n", member (4 bytes) leaves nineteen values, and appending one more makes
  // twenty-one; both are refused.
  nineteen.replace(nineteen.find(R"("n",)"), 4, "");
  EXPECT_FALSE(read_json_text<community::Selection>(nineteen));
  std::string twenty_one = twenty;
  twenty_one.insert(twenty_one.size() - 1, R"(,"x")");
  EXPECT_FALSE(read_json_text<community::Selection>(twenty_one));
}

TEST(CommunitySelection, ValueFormHasAllTwentyKeysInByteOrder) {
  // The value form carries all twenty keys, with context and max_output written as null, sorted by
  // key bytes. price sorts before price_revision_id because it is a prefix of it, and
  // price_revision_id sorts before privacy.
  const std::string text = write_json_compact(community_selection_to_value(good_offering()));
  EXPECT_EQ(
      text,
      R"({"auth_mode":"bearer","base_url":"https://host.example/v1","capabilities":{"tools":true},)"
      R"("client":"codex_toml","connection_id":"conn-1","context":null,"endpoint_id":"endpoint_1",)"
      R"("material_revision_id":"m1","max_output":null,"mode":"agent","offering_id":"offer-1",)"
      R"("price":{"input":0.5},"price_revision_id":"p1","privacy":{"retention":30,"train":false},)"
      R"("privacy_revision_id":"v1","profile":"vlq.chat.v1","provider_id":"host-1",)"
      R"("provider_name":"Host","served_model_id":"served/model","tenant":"tenant-1"})");
  // Reading the written text back through community_selection_from_value gives good_offering
  // again.
  auto back = community_selection_from_value(*parse_json_value(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, good_offering());
}

TEST(CommunityOffering, ValidationRulesInOrder) {
  using S = community::Selection;
  struct Row {
    const char* name;
    void (*change)(S&);
    std::string_view message;  // empty: accepted
  };
  // Identity fields take 1 to 256 bytes and refuse a full stop, a space or a two-byte UTF-8
  // character. An explicit port 443 and an upper-case scheme and host are accepted, while another
  // port, http, user info, or an empty query or fragment is unsupported.
  const Row rows[] = {
      {"good", [](S&) {}, ""},
      {"256-byte identity", [](S& o) { o.provider_id = std::string(256, 'a'); }, ""},
      {"257-byte identity", [](S& o) { o.provider_id = std::string(257, 'a'); },
       kCommunityIdentityMessage},
      {"empty identity", [](S& o) { o.endpoint_id = ""; }, kCommunityIdentityMessage},
      {"full stop in identity", [](S& o) { o.offering_id = "a.b"; }, kCommunityIdentityMessage},
      {"bad tenant", [](S& o) { o.tenant = "t t"; }, kCommunityIdentityMessage},
      {"bad connection id", [](S& o) { o.connection_id = "c\xC3\xA9"; }, kCommunityIdentityMessage},
      {"identity before destination",
       [](S& o) {
         // An empty tenant together with a bad URL gives the identity message, so identity is
         // checked before the destination.
         o.tenant = "";
         o.base_url = "nope";
       },
       kCommunityIdentityMessage},
      {"relative destination", [](S& o) { o.base_url = "/v1"; }, kCommunityDestinationMessage},
      {"no scheme", [](S& o) { o.base_url = "host.example/v1"; }, kCommunityDestinationMessage},
      {"explicit 443", [](S& o) { o.base_url = "https://host.example:443/v1"; }, ""},
      {"upper-case scheme and host", [](S& o) { o.base_url = "HTTPS://HOST.example/v1"; }, ""},
      {"port 8443", [](S& o) { o.base_url = "https://host.example:8443/v1"; },
       kCommunityUnsupportedMessage},
      {"http", [](S& o) { o.base_url = "http://host.example/v1"; }, kCommunityUnsupportedMessage},
      {"user name", [](S& o) { o.base_url = "https://u@host.example/v1"; },
       kCommunityUnsupportedMessage},
      {"password", [](S& o) { o.base_url = "https://:p@host.example/v1"; },
       kCommunityUnsupportedMessage},
      {"empty query", [](S& o) { o.base_url = "https://host.example/v1?"; },
       kCommunityUnsupportedMessage},
      {"empty fragment", [](S& o) { o.base_url = "https://host.example/v1#"; },
       kCommunityUnsupportedMessage},
      {"2048 bytes",
       [](S& o) { o.base_url = "https://host.example/" + std::string(2048 - 21, 'a'); }, ""},
      {"2049 bytes",
       [](S& o) { o.base_url = "https://host.example/" + std::string(2049 - 21, 'a'); },
       kCommunityUnsupportedMessage},
      {"auth mode Bearer", [](S& o) { o.auth_mode = "Bearer"; }, kCommunityUnsupportedMessage},
      {"auth mode empty", [](S& o) { o.auth_mode = ""; }, kCommunityUnsupportedMessage},
      {"auth mode none", [](S& o) { o.auth_mode = "none"; }, ""},
      {"other profile", [](S& o) { o.profile = "vlq.chat.V1"; }, kCommunityUnsupportedMessage},
      {"bad served model", [](S& o) { o.served_model_id = "sk-x"; }, kModelIdMessage},
      {"context 0", [](S& o) { o.context = 0; }, kModelLimitMessage},
      {"max_output 0", [](S& o) { o.max_output = 0; }, kModelLimitMessage},
      {"destination before provider name",
       [](S& o) {
         // A bad destination together with an empty provider name gives the unsupported message,
         // so the destination is checked before the name.
         o.base_url = "http://h/";
         o.provider_name = "";
       },
       kCommunityUnsupportedMessage},
      {"empty provider name", [](S& o) { o.provider_name = ""; }, kCommunityProviderNameMessage},
      {"200 one-byte characters", [](S& o) { o.provider_name = std::string(200, 'n'); }, ""},
      {"201 one-byte characters", [](S& o) { o.provider_name = std::string(201, 'n'); },
       kCommunityProviderNameMessage},
      {"100 two-byte characters",
       [](S& o) {
         // 100 copies of a two-byte character make 200 bytes and pass, and 101 make 202 and fail.
         // Together with the 200 and 201 one-byte rows, this shows the limit is counted in bytes.
         o.provider_name.clear();
         for (int i = 0; i < 100; ++i) o.provider_name += "\xC3\xA9";
       },
       ""},
      {"101 two-byte characters",
       [](S& o) {
         o.provider_name.clear();
         for (int i = 0; i < 101; ++i) o.provider_name += "\xC3\xA9";
       },
       kCommunityProviderNameMessage},
  };
  for (const Row& row : rows) {
    S o = good_offering();
    row.change(o);
    // Rows with an empty message expect success. For the others, the message of the first failing
    // rule must match.
    auto r = validate_community_offering(o);
    if (row.message.empty()) {
      EXPECT_TRUE(r) << row.name << ": " << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error().message, row.message) << row.name;
    }
  }
}

TEST(CommunityOffering, ModelFromOffering) {
  struct Row {
    const char* capabilities;
    std::optional<bool> tool_call;
  };
  // tool_call is set only when capabilities is an object whose exact key tools holds a JSON
  // boolean. An array, another key, another case, a string or a number leaves it empty.
  const Row rows[] = {
      {R"({"tools":true})", true}, {R"({"tools":false})", false}, {"null", {}},
      {R"([{"tools":true}])", {}}, {R"({"other":1})", {}},        {R"({"Tools":true})", {}},
      {R"({"tools":"true"})", {}}, {R"({"tools":1})", {}},
  };
  for (const Row& row : rows) {
    community::Selection o = good_offering();
    o.capabilities = *parse_json_value(row.capabilities);
    o.context = 10;
    // Whatever the capabilities, vision comes out false, id and context are copied from
    // served_model_id and context, and output, reasoning and default effort stay empty.
    const Model m = model_from_community_offering(o);
    EXPECT_EQ(m.tool_call, row.tool_call) << row.capabilities;
    EXPECT_EQ(m.vision, std::optional<bool>(false));
    EXPECT_EQ(m.id, "served/model");
    EXPECT_EQ(m.context, 10u);
    EXPECT_FALSE(m.output.has_value());
    EXPECT_FALSE(m.reasoning.has_value());
    EXPECT_FALSE(m.default_reasoning_effort.has_value());
  }
}

TEST(CommunityOffering, SameOfferingIgnoresOnlyNameAndCapabilities) {
  using S = community::Selection;
  struct Row {
    const char* name;
    void (*change)(S&);
    bool same;
  };
  // Only the provider name and capabilities may differ. Member order inside privacy does not
  // count, but 30 against 30.0, a changed string, the client, the URL case or the tenant does.
  const Row rows[] = {
      {"provider name", [](S& o) { o.provider_name = "Other"; }, true},
      {"capabilities", [](S& o) { o.capabilities = JsonValue(); }, true},
      {"privacy members reordered",
       [](S& o) { o.privacy = *parse_json_value(R"({"train":false,"retention":30})"); }, true},
      {"context appears", [](S& o) { o.context = 5; }, false},
      {"integer becomes float",
       [](S& o) { o.privacy = *parse_json_value(R"({"retention":30.0,"train":false})"); }, false},
      {"price string case", [](S& o) { o.price = *parse_json_value(R"({"input":"A"})"); }, false},
      {"client", [](S& o) { o.client = ClientKind::hermes; }, false},
      {"base url case", [](S& o) { o.base_url = "https://Host.example/v1"; }, false},
      {"tenant", [](S& o) { o.tenant = "tenant-2"; }, false},
  };
  for (const Row& row : rows) {
    S fetched = good_offering();
    row.change(fetched);
    // The saved offering is the first argument, and the fetched copy with the row's change is the
    // second.
    EXPECT_EQ(same_community_offering(good_offering(), fetched), row.same) << row.name;
  }
}

}  // namespace
}  // namespace vlq
