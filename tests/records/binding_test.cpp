/*
 * Checks the JSON forms of Binding and the vault Record. The readers accept an object or a
 * fixed-length array and refuse anything else. encode_vault_record writes a compact object in
 * field order that reads back equal, and Binding equality compares bytes.
 */
#include "records/binding.hpp"

#include "records/entry_points.hpp"
#include "records/json_write.hpp"

#include <gtest/gtest.h>

namespace vlq {
namespace {

TEST(Binding, ReadingIsStrict) {
  struct Row {
    const char* text;
    bool accepted;
  };
  // Object keys may come in any order. An unknown key, a repeated key, a missing key, a null
  // value, or an array of other than three values is refused.
  const Row rows[] = {
      {R"({"provider_origin":"o","entry":"e","provider_id":"p"})", true},
      {R"(["e","p","o"])", true},
      {R"({"entry":"e","provider_id":"p","provider_origin":"o","x":1})", false},
      {R"({"entry":"e","provider_id":"p","provider_origin":"o","entry":"e"})", false},
      {R"({"entry":"e","provider_id":"p"})", false},
      {R"({"entry":null,"provider_id":"p","provider_origin":"o"})", false},
      {R"(["e","p"])", false},
      {R"(["e","p","o","x"])", false},
      {R"({})", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(read_json_text<Binding>(row.text).has_value(), row.accepted) << row.text;
  }
  auto b = read_json_text<Binding>(R"({"provider_origin":"o","entry":"e","provider_id":"p"})");
  EXPECT_EQ(*b, (Binding{"e", "p", "o"}));
}

TEST(Binding, EqualityIsByteForByte) {
  // Only the origin's letter case differs, and that is enough to make the two bindings unequal.
  const Binding a{"e", "p", "https://Example.com"};
  EXPECT_FALSE(a == (Binding{"e", "p", "https://example.com"}));
  EXPECT_TRUE(a == clone_binding(a));
  EXPECT_FALSE(optional_bindings_differ(std::nullopt, std::nullopt));
  EXPECT_TRUE(optional_bindings_differ(a, std::nullopt));
  EXPECT_TRUE(optional_bindings_differ(std::nullopt, a));
  EXPECT_FALSE(optional_bindings_differ(a, a));
  EXPECT_TRUE(optional_bindings_differ(a, Binding{"e2", "p", "https://Example.com"}));
}

TEST(VaultRecord, EncodesTheCompactPayloadInFieldOrder) {
  Record empty{1, {}, SecretString()};
  const SecretString payload = encode_vault_record(empty);
  EXPECT_EQ(
      payload.view(),
      R"({"version":1,"binding":{"entry":"","provider_id":"","provider_origin":""},"secret":""})");
  // 86 is the byte length of the compact text above: it has no spaces, and each empty string costs
  // two quote bytes.
  EXPECT_EQ(payload.size(), 86u);

  Record r{1,
           {"tvcred_1", "nvidia", "https://integrate.api.nvidia.com"},
           SecretString("a\"b\\c\xC3\xA9")};
  const SecretString text = encode_vault_record(r);
  // The quote and the backslash in the secret are escaped, while the two UTF-8 bytes are written
  // as they are.
  EXPECT_EQ(text.view(),
            "{\"version\":1,\"binding\":{\"entry\":\"tvcred_1\",\"provider_id\":\"nvidia\","
            "\"provider_origin\":\"https://"
            "integrate.api.nvidia.com\"},\"secret\":\"a\\\"b\\\\c\xC3\xA9\"}");
  auto back = read_json_text<Record>(text.view());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, 1);
  EXPECT_EQ(back->binding, r.binding);
  EXPECT_TRUE(back->secret == r.secret);
}

TEST(VaultRecord, ReadingIsStrict) {
  const char* base = R"({"version":2,"binding":["e","p","o"],"secret":"s"})";
  auto r = read_json_text<Record>(base);
  ASSERT_TRUE(r);  // the version is the vault read's business
  EXPECT_EQ(r->version, 2);
  EXPECT_FALSE(
      read_json_text<Record>(R"({"version":1,"binding":["e","p","o"],"secret":"s","x":0})"));
  // Any text after the closing brace is refused.
  EXPECT_FALSE(read_json_text<Record>(R"({"version":1,"binding":["e","p","o"],"secret":"s"} x)"));
  // 256 lies outside the version range the reader takes, though 2 is read.
  EXPECT_FALSE(read_json_text<Record>(R"({"version":256,"binding":["e","p","o"],"secret":"s"})"));
  // The array form holds version, binding and secret in that order.
  EXPECT_TRUE(read_json_text<Record>(R"([1,["e","p","o"],"s"])"));
}

TEST(VaultRecord, OptionalBindingMemberIsNullOrAnObject) {
  std::string out;
  // The indented style puts each member on its own line, two spaces per level, and an absent
  // binding is written as null.
  JsonWriter w(out, JsonWriter::Style::indented);
  w.begin_object();
  write_optional_binding_field_pretty(w, "account", std::nullopt);
  write_optional_binding_field_pretty(w, "local_api_key", Binding{"e", "p", "o"});
  w.end_object();
  EXPECT_EQ(out,
            "{\n  \"account\": null,\n  \"local_api_key\": {\n    \"entry\": \"e\",\n"
            "    \"provider_id\": \"p\",\n    \"provider_origin\": \"o\"\n  }\n}");
}

}  // namespace
}  // namespace vlq
