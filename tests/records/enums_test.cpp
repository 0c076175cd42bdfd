/*
 * Tests the enumeration readers and writers. Each row of text is read through all three entry
 * points of read_via and, when the text parses, by the parsed-value reader as well, so one table
 * fixes which forms are accepted. The rows show two accepted forms: a bare name in exact case, or
 * an object whose only member is named for the value and holds null. The object form spends one
 * nesting level of its own. Writing is checked through map keys, the put_*_entry helpers,
 * client_kind_to_value and the indented writer.
 */
#include "records/enums.hpp"

#include "records/community_selection.hpp"
#include "records/entry_points.hpp"
#include "records/json_write.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vlq {
namespace {

// Rows with accepted false leave expected value-initialized, and it is never compared for them.
TEST(Enums, AcceptedFormsThroughEveryEntryPoint) {
  struct Row {
    const char* text;
    bool accepted;
    ClientMode expected;
  };
  const Row rows[] = {
      {R"("mcp")", true, ClientMode::mcp},
      {R"("agent")", true, ClientMode::agent},
      {R"("\u006dcp")", true, ClientMode::mcp},
      {R"({"mcp":null})", true, ClientMode::mcp},
      {" { \"mcp\" : null } ", true, ClientMode::mcp},
      {R"({"mcp":{}})", false, {}},
      {R"({"mcp":0})", false, {}},
      {R"({"mcp":"mcp"})", false, {}},
      {R"({"mcp":false})", false, {}},
      {R"({})", false, {}},
      {R"({"agent":null,"mcp":null})", false, {}},
      {R"({"Mcp":null})", false, {}},
      {R"(null)", false, {}},
      {R"(0)", false, {}},
      {R"(1)", false, {}},
      {R"(true)", false, {}},
      {R"(["agent"])", false, {}},
      {R"("MCP")", false, {}},
      {R"("Agent")", false, {}},
      {R"(" agent")", false, {}},
      {R"("agent ")", false, {}},
      {R"("nvidia")", false, {}},
  };
  for (const Row& row : rows) {
    for (Entry entry : kAllEntries) {
      auto r = read_via<ClientMode>(entry, row.text);
      // ASSERT stops at the first entry point that disagrees, so *r below is only read when a
      // value is present.
      ASSERT_EQ(r.has_value(), row.accepted) << row.text << " via " << entry;
      if (row.accepted) {
        EXPECT_EQ(*r, row.expected) << row.text << " via " << entry;
      }
    }
    // The parsed-value readers take the value itself.
    if (auto v = parse_json_value(row.text)) {
      // Only rows that parse reach this check. For example, {"agent":null,"mcp":null} parses, but
      // client_mode_from_value still refuses it because it holds two members.
      EXPECT_EQ(client_mode_from_value(*v).has_value(), row.accepted) << row.text;
    }
  }
}

// Lookups by name are exact in case and spacing. A name that belongs to one enumeration ("agent")
// is refused by another enumeration's lookup.
TEST(Enums, NamesMatchExactlyAndOnlyTheirOwnEnumeration) {
  const char* kind_refused[] = {
      "Codex_toml", "CODEX_TOML", "codex-toml", " codex_toml", "codex_toml ", "nvidia", ""};
  for (const char* name : kind_refused) EXPECT_FALSE(client_kind_from_name(name)) << name;
  EXPECT_EQ(client_kind_from_name("codex_toml"), ClientKind::codex_toml);
  EXPECT_FALSE(hosted_provider_from_name("agent"));
  for (Entry entry : kAllEntries) {
    auto r = read_via<ClientKind>(entry, R"("codex_toml")");
    ASSERT_TRUE(r);
    // The test fixes codex_toml's ordinal at 1, so reordering the enumerators breaks it.
    EXPECT_EQ(static_cast<int>(*r), 1);
  }
}

TEST(Enums, WrittenAsPlainNamesInOrdinalOrder) {
  // std::map iterates by enumerator value, not by initializer order, so the expected text fixes
  // which provider has the lower ordinal.
  std::map<HostedProvider, bool> keys{{HostedProvider::cerebras, true},
                                      {HostedProvider::nvidia, false}};
  std::string out;
  JsonWriter w(out, JsonWriter::Style::compact);
  w.begin_object();
  for (const auto& [k, v] : keys) {
    w.key(map_key_name(k));
    w.bool_value(v);
  }
  w.end_object();
  EXPECT_EQ(out, R"({"nvidia":false,"cerebras":true})");

  JsonValue obj;
  put_mode_entry(obj, ClientMode::mcp);
  put_client_entry(obj, ClientKind::hermes);
  // The second put_client_entry replaces the first, so only claude_code is written. The expected
  // text puts "client" before "mode" even though mode was put first.
  put_client_entry(obj, ClientKind::claude_code);
  EXPECT_EQ(write_json_compact(obj), R"({"client":"claude_code","mode":"mcp"})");
  EXPECT_EQ(write_json_compact(client_kind_to_value(ClientKind::codex_toml)), R"("codex_toml")");

  std::string pretty;
  JsonWriter p(pretty, JsonWriter::Style::indented);
  p.begin_object();
  write_client_field_pretty(p, ClientKind::hermes);
  p.end_object();
  EXPECT_EQ(pretty, "{\n  \"client\": \"hermes\"\n}");
}

// The limit is 127 open levels. The same object under one more array is refused by
// parse_json_value itself, before any enumeration reader runs.
TEST(Enums, TheOneMemberFormTakesANestingLevel) {
  // 126 arrays and the enumeration's object make 127 open levels.
  auto at_limit =
      parse_json_value(std::string(126, '[') + R"({"mcp":null})" + std::string(126, ']'));
  ASSERT_TRUE(at_limit);
  // Descend through each single-element array to reach the innermost object.
  const JsonValue* inner = &*at_limit;
  while (inner->is_array()) inner = &inner->items()[0];
  EXPECT_EQ(client_mode_from_value(*inner).value(), ClientMode::mcp);
  EXPECT_FALSE(parse_json_value(std::string(127, '[') + R"({"mcp":null})" + std::string(127, ']')));
}

// An offering at the bottom of `Depth` arrays, each holding only the next.
template <std::size_t Depth>
struct Buried {
  community::Selection offering;
};

// Lets the record readers read Buried. It opens Depth arrays, each of which must hold an element,
// then reads the offering. It then requires each array to close with no further element. The
// source counts these arrays as open levels, so the offering's object sits at level Depth+1.
template <std::size_t Depth>
bool read_field(JsonSource& s, Buried<Depth>& out) {
  for (std::size_t i = 0; i < Depth; ++i) {
    bool have = false;
    // next_element sets have when an element follows, so an empty array fails with "expected an
    // element".
    if (!s.begin_array() || !s.next_element(have)) return false;
    if (!have) return s.fail("expected an element");
  }
  if (!read_field(s, out.offering)) return false;
  for (std::size_t i = 0; i < Depth; ++i) {
    bool more = true;
    // Here more being true means a second element follows, which the single-element form refuses.
    if (!s.next_element(more)) return false;
    if (more) return s.fail("expected one element");
  }
  return true;
}

// The client as the offering's own reader reads it, or the reader's message.
template <std::size_t Depth>
std::string client_when_buried(Entry entry, std::string_view client) {
  // Every offering field is given a plain value, so only the client text decides the outcome.
  std::string text = std::string(Depth, '[');
  text += R"({"provider_id":"p","endpoint_id":"e","offering_id":"o","material_revision_id":"m",)"
          R"("price_revision_id":"pr","privacy_revision_id":"pv","base_url":"https://h/v1",)"
          R"("auth_mode":"none","served_model_id":"s","profile":"vlq.chat.v1","capabilities":null,)"
          R"("privacy":null,"price":null,"provider_name":"n","connection_id":"c","tenant":"t",)"
          R"("mode":"mcp","client":)";
  text += client;
  text += "}";
  text += std::string(Depth, ']');
  auto read = read_via<Buried<Depth>>(entry, text);
  // Returning the reader's message on failure lets each row state success and error as a single
  // string.
  if (!read) return read.error().message;
  return std::string(client_kind_name(read->offering.client));
}

// With 125 arrays the offering's object is level 126, so the client's object form opens level 127
// and is accepted. With 126 arrays that object would be level 128 and fails with "nesting limit
// exceeded". A bare name at the same depth opens no level and is still read.
TEST(Enums, TheOneMemberFormTakesANestingLevelInARecord) {
  // The arrays and the offering's object are open when its client is read:
  // after 125 arrays the client's object form opens level 127.
  struct Row {
    const char* name;
    std::string (*read)(Entry, std::string_view);
    const char* client;
    std::string expected;
  };
  const Row rows[] = {
      {"object form at level 127", &client_when_buried<125>, R"({"hermes":null})", "hermes"},
      {"object form at level 128", &client_when_buried<126>, R"({"hermes":null})",
       "nesting limit exceeded"},
      {"bare name one level up", &client_when_buried<126>, R"("hermes")", "hermes"},
  };
  for (const Row& row : rows) {
    for (Entry entry : kAllEntries) {
      EXPECT_EQ(row.read(entry, row.client), row.expected) << row.name << " via " << entry;
    }
  }
}

}  // namespace
}  // namespace vlq
