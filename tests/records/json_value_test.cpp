/*
 * Checks JsonValue semantics on parsed and hand-built values. Equality separates integer from
 * floating numbers but ignores key order, and objects stay sorted by key bytes with the last
 * repeated key winning. It also covers set and push_back assembly, deep copies, and moves that
 * leave null.
 */
#include "records/json_value.hpp"

#include "records/json_read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vlq {
namespace {

// Records a failure for text the reader refuses and returns a default-constructed value, so the
// comparison still runs.
JsonValue parse(std::string_view text) {
  auto v = parse_json_value(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : JsonValue();
}

TEST(JsonValue, EqualityKeepsNumberClassesApartAndIgnoresKeyOrder) {
  struct Row {
    const char* a;
    const char* b;
    bool equal;
  };
  // Integers and floats never compare equal even at the same number, and "-0" reads as a float, so
  // it differs from "0" but equals "0.0" since -0.0 == 0.0. Arrays compare in order, objects by
  // their members whatever the order, and strings after escapes are resolved.
  const Row rows[] = {
      {"1", "1.0", false},
      {"1", "1e0", false},
      {"0", "-0", false},
      {"-0", "0.0", true},  // both floats, numerically equal
      {"-1", "-1.0", false},
      {"1.5", "15e-1", true},
      {R"({"b":1,"a":[1,{"y":null,"x":"s"}]})", R"({"a":[1,{"x":"s","y":null}],"b":1})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"([1,2])", R"([2,1])", false},
      {R"("abc")", R"("ab")", false},
      {R"("a\u00e9")", "\"a\xC3\xA9\"", true},
      {"null", "false", false},
      {"{}", "[]", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse(row.a) == parse(row.b), row.equal) << row.a << " vs " << row.b;
  }
}

TEST(JsonValue, ObjectsKeepKeysInByteOrder) {
  // Keys come out in byte order: the empty key first, then "B" (0x42) before "_" (0x5F) before
  // lower case, and the UTF-8 key last because its first byte is above any ASCII byte.
  JsonValue v = parse("{\"\xC3\xA9\":1,\"ab\":2,\"a\":3,\"_\":4,\"B\":5,\"\":6}");
  std::vector<std::string> keys;
  for (const auto& m : v.members()) keys.emplace_back(m.name());
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "_", "a", "ab", "\xC3\xA9"}));
  ASSERT_NE(v.find("ab"), nullptr);
  EXPECT_EQ(v.find("ab")->as_non_negative(), 2u);
  EXPECT_EQ(v.find("b"), nullptr);
}

TEST(JsonValue, RepeatedKeysKeepTheLaterMember) {
  // Five members with "k" three times leave three, and find sees the last "k".
  JsonValue v = parse(R"({"k":1,"z":0,"k":2,"a":0,"k":3})");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v.find("k")->as_non_negative(), 3u);
}

TEST(JsonValue, AssemblyReplacesAndSorts) {
  JsonValue v;
  v.set("provider", JsonValue::string("nvidia"));
  v.set("model", JsonValue::string("m"));
  v.set("client", JsonValue::string("hermes"));
  v.set("mode", JsonValue::string("agent"));
  v.set("model", JsonValue::string("m2"));
  std::vector<std::string> keys;
  for (const auto& m : v.members()) keys.emplace_back(m.name());
  EXPECT_EQ(keys, (std::vector<std::string>{"client", "mode", "model", "provider"}));
  EXPECT_EQ(v.find("model")->as_string(), "m2");

  JsonValue a;
  // integer picks the class by sign: i = 0 gives -50, read with as_negative, while i = 99 gives
  // 49, read with as_non_negative.
  for (int i = 0; i < 100; ++i) a.push_back(JsonValue::integer(i - 50));
  ASSERT_EQ(a.size(), 100u);
  EXPECT_EQ(a.items()[0].as_negative(), -50);
  EXPECT_EQ(a.items()[99].as_non_negative(), 49u);
}

TEST(JsonValue, CopiesAreDeepAndMovesLeaveNull) {
  // Texts of 8 bytes live inside the value, longer ones on the heap.
  JsonValue original = parse(R"({"short":"12345678","long":"123456789","list":[{"x":"y"}]})");
  JsonValue copy = original;
  EXPECT_EQ(copy, original);
  copy.set("short", JsonValue::string("changed"));
  EXPECT_EQ(original.find("short")->as_string(), "12345678");
  EXPECT_EQ(original.find("long")->as_string(), "123456789");

  JsonValue moved = std::move(copy);
  EXPECT_TRUE(copy.is_null());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_EQ(moved.find("long")->as_string(), "123456789");
  moved = original;
  EXPECT_EQ(moved, original);
}

}  // namespace
}  // namespace vlq
