/*
 * Checks the JSON writers: which string bytes get escaped, that floats keep their class and exact
 * double when read back, plain decimal for the 64-bit extremes, and the compact and two-space
 * indented layouts with keys in byte order.
 */
#include "records/json_write.hpp"

#include "records/json_read.hpp"
#include "records/json_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vlq {
namespace {

TEST(JsonWrite, StringsAreEscapedOneWay) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"\t\x1f/\x7f\xC3\xA9", "\"\\t\\u001f/\x7f\xC3\xA9\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
      {std::string("\0\x01\x0b\x1e", 4), "\"\\u0000\\u0001\\u000b\\u001e\""},
      {"en \xE2\x80\x93 dash", "\"en \xE2\x80\x93 dash\""},
      {"", "\"\""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(write_json_compact(JsonValue::string(row.in)), row.out);
  }
}

TEST(JsonWrite, FloatsReadBackAsTheSameDoubleAndClass) {
  struct Row {
    double value;
    const char* text;
  };
  // Each float text has a fraction or an exponent so it reads back as floating: 100.0 keeps ".0",
  // 1e22 becomes "1e+22", and -2.5e-3 prints as "-0.0025".
  const Row rows[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e22, "1e+22"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5e-3, "-0.0025"},
  };
  for (const Row& row : rows) {
    const std::string text = write_json_compact(JsonValue::floating(row.value));
    EXPECT_EQ(text, row.text);
    auto back = parse_json_value(text);
    ASSERT_TRUE(back) << text;
    ASSERT_EQ(back->kind(), JsonValue::Kind::floating) << text;
    EXPECT_EQ(back->as_floating(), row.value) << text;
    // -0.0 == 0.0 holds, so the sign needs its own check.
    EXPECT_EQ(std::signbit(back->as_floating()), std::signbit(row.value)) << text;
  }
}

TEST(JsonWrite, IntegersInPlainDecimal) {
  EXPECT_EQ(write_json_compact(JsonValue::non_negative(18446744073709551615ull)),
            "18446744073709551615");
  EXPECT_EQ(write_json_compact(JsonValue::negative(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
}

TEST(JsonWrite, CompactAndIndentedForms) {
  auto v = parse_json_value(R"({"b":[1,[],{},{"c":null}],"a":{"x":true},"e":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write_json_compact(*v), R"({"a":{"x":true},"b":[1,[],{},{"c":null}],"e":{}})");
  // The indented form uses two spaces per level and ": " after names; empty containers stay "{}"
  // or "[]" on one line.
  EXPECT_EQ(write_json_indented(*v),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": true\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    [],\n"
            "    {},\n"
            "    {\n"
            "      \"c\": null\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {}\n"
            "}");
  EXPECT_EQ(write_json_indented(JsonValue::empty_object()), "{}");
  EXPECT_EQ(write_json_indented(JsonValue::empty_array()), "[]");
  EXPECT_EQ(write_json_indented(JsonValue::string("s")), "\"s\"");
}

TEST(JsonWrite, AssembledObjectsComeOutInByteOrder) {
  JsonValue v;
  v.set("provider", JsonValue::string("nvidia"));
  v.set("model", JsonValue::string("m"));
  v.set("client", JsonValue::string("codex_toml"));
  v.set("mode", JsonValue::string("agent"));
  EXPECT_EQ(write_json_compact(v),
            R"({"client":"codex_toml","mode":"agent","model":"m","provider":"nvidia"})");
}

}  // namespace
}  // namespace vlq
