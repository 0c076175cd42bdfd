/*
 * Checks how records map to JSON. It covers the object and positional array forms, how required,
 * optional and defaulted fields settle by presence, and the error text for short arrays. It also
 * checks that maps are read only from objects, that writers keep field declaration and map order,
 * round trips through every entry point, and a secret field that only a SecretString-backed writer
 * accepts.
 */
#include "records/record_form.hpp"

#include "records/entry_points.hpp"
#include "records/sample_records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vlq {
namespace {

struct PresenceRow {
  const char* name;
  const char* text;
  bool accepted;
  Presences expected;
};

TEST(RecordForm, ObjectAndArrayFormsSettleFieldsByPresence) {
  // In Presences the id is required, limit and note are optional, and mode and flag have defaults
  // (agent, false). Objects take null only for optional fields. Arrays may leave off trailing
  // defaulted fields but must hold an element, possibly null, for each optional one: ["x",5,"n"]
  // is accepted while ["x",5] is refused.
  const PresenceRow rows[] = {
      {"object: only the required field",
       R"({"id":"x"})",
       true,
       {"x", {}, {}, ClientMode::agent, false}},
      {"object: every field",
       R"({"flag":true,"mode":"mcp","note":"n","limit":5,"id":"x"})",
       true,
       {"x", 5, "n", ClientMode::mcp, true}},
      {"object: null for optional fields",
       R"({"id":"x","limit":null,"note":null})",
       true,
       {"x", {}, {}, ClientMode::agent, false}},
      {"object: null for a defaulted field", R"({"id":"x","mode":null})", false, {}},
      {"object: null for a required field", R"({"id":null})", false, {}},
      {"object: required field missing", R"({"limit":1})", false, {}},
      {"object: unknown key", R"({"id":"x","other":1})", false, {}},
      {"array: every field",
       R"(["x",5,"n","mcp",true])",
       true,
       {"x", 5, "n", ClientMode::mcp, true}},
      {"array: null elements for optional fields",
       R"(["x",null,null,"agent",false])",
       true,
       {"x", {}, {}, ClientMode::agent, false}},
      {"array: defaulted fields left off",
       R"(["x",5,"n"])",
       true,
       {"x", 5, "n", ClientMode::agent, false}},
      {"array: last defaulted field left off",
       R"(["x",5,"n","mcp"])",
       true,
       {"x", 5, "n", ClientMode::mcp, false}},
      {"array: optional field without default left off", R"(["x",5])", false, {}},
      {"array: empty", R"([])", false, {}},
      {"array: one element too many", R"(["x",5,"n","mcp",true,1])", false, {}},
      {"array: null for a defaulted field", R"(["x",5,"n",null])", false, {}},
      {"neither object nor array", R"("x")", false, {}},
      {"null for the record", R"(null)", false, {}},
  };
  for (const PresenceRow& row : rows) {
    for (Entry entry : kAllEntries) {
      auto r = read_via<Presences>(entry, row.text);
      ASSERT_EQ(r.has_value(), row.accepted) << row.name << " via " << entry;
      if (row.accepted) {
        EXPECT_EQ(*r, row.expected) << row.name << " via " << entry;
      }
    }
  }
}

TEST(RecordForm, TooFewElementsNameTheRecordAndItsFieldCount) {
  // The error names the record type and its field count.
  auto r = read_json_text<Pair3>(R"(["a","b"])");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("struct Pair3 with 3 elements"), std::string::npos)
      << r.error().message;
}

TEST(RecordForm, MapsAreReadFromObjectsOnly) {
  // Refused in turn: an array or null for the map, a key that isn't a HostedProvider name as
  // written (by case or by name), and a named entry that is a bare string instead of a record.
  const char* refused[] = {
      R"({"keys":[],"named":{}})",
      R"({"keys":null,"named":{}})",
      R"({"keys":{"NVIDIA":["a","b","c"]},"named":{}})",
      R"({"keys":{"agent":["a","b","c"]},"named":{}})",
      R"({"keys":{},"named":{"n":"x"}})",
  };
  for (const char* text : refused) {
    for (Entry entry : kAllEntries)
      EXPECT_FALSE(read_via<Outer>(entry, text)) << text << " via " << entry;
  }
  for (Entry entry : kAllEntries) {
    auto r = read_via<Outer>(entry, R"({"keys":{},"named":{}})");
    ASSERT_TRUE(r) << entry;
    EXPECT_TRUE(r->keys.empty());
    EXPECT_FALSE(r->extra.has_value());
  }
}

TEST(RecordForm, WritersKeepDeclarationOrderAndMapOrder) {
  // Map entries come out in the map's order, not insertion order: nvidia first although cerebras
  // was set first, and "a" before "b". An absent extra is written as null.
  Outer outer;
  outer.keys[HostedProvider::cerebras] = {"c1", "c2", "c3"};
  outer.keys[HostedProvider::nvidia] = {"n1", "n2", "n3"};
  outer.named["b"] = {"B", JsonValue::non_negative(2)};
  outer.named["a"] = {"A", JsonValue::floating(1.0)};
  EXPECT_EQ(
      write_json_compact(outer),
      R"({"keys":{"nvidia":{"a":"n1","b":"n2","c":"n3"},"cerebras":{"a":"c1","b":"c2","c":"c3"}},)"
      R"("named":{"a":{"name":"A","data":1.0},"b":{"name":"B","data":2}},"extra":null})");

  Presences p{"x", {}, {}, ClientMode::mcp, true};
  // An absent limit is written as null while an absent note is left out.
  EXPECT_EQ(write_json_compact(p), R"({"id":"x","limit":null,"mode":"mcp","flag":true})");
}

TEST(RecordForm, IndentedFormOfNestedRecordsAndEmptyMaps) {
  Outer outer;
  outer.keys[HostedProvider::nvidia] = {"1", "2", "3"};
  outer.extra = Pair3{"x", "y", "z"};
  EXPECT_EQ(write_json_indented(outer),
            "{\n"
            "  \"keys\": {\n"
            "    \"nvidia\": {\n"
            "      \"a\": \"1\",\n"
            "      \"b\": \"2\",\n"
            "      \"c\": \"3\"\n"
            "    }\n"
            "  },\n"
            "  \"named\": {},\n"
            "  \"extra\": {\n"
            "    \"a\": \"x\",\n"
            "    \"b\": \"y\",\n"
            "    \"c\": \"z\"\n"
            "  }\n"
            "}");
}

TEST(RecordForm, WrittenRecordsReadBackEqual) {
  Outer outer;
  outer.keys[HostedProvider::cerebras] = {"c\"1", "\xC3\xA9", "\t"};
  // Escaped and UTF-8 strings, -0.0 and a large float check that both layouts read back to an
  // equal record.
  outer.named["k"] = {"n", *parse_json_value(R"({"f":-0.0,"i":-3,"u":1,"a":[1.5e300,null,true]})")};
  for (const std::string& text : {write_json_compact(outer), write_json_indented(outer)}) {
    for (Entry entry : kAllEntries) {
      auto r = read_via<Outer>(entry, text);
      ASSERT_TRUE(r) << text;
      EXPECT_EQ(*r, outer) << text;
    }
  }
}

TEST(RecordForm, ASecretIsWrittenOnlyToWipingStorage) {
  WithSecret w{"e", SecretString("s3")};
  // The compact writer into an ordinary string throws std::logic_error for a record holding a
  // SecretString; a JsonWriter over SecretString output writes it.
  EXPECT_THROW(write_json_compact(w), std::logic_error);
  SecretString out;
  JsonWriter writer(out, JsonWriter::Style::compact);
  write_field(writer, w);
  EXPECT_EQ(out.view(), R"({"entry":"e","secret":"s3"})");
}

}  // namespace
}  // namespace vlq
