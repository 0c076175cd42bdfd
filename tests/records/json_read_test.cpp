/*
 * Tests the JSON reader through its three entry points, the parsed value and the single-member
 * scan. Most tables pass each input to every entry point and to expect_scan_decides, so all the
 * readers must agree on which texts are valid. The topics are: number classification and field
 * ranges, strict UTF-8 strings, surrounding whitespace, syntax errors, the 127-level nesting
 * limit, how a value that is read over gets checked, repeated keys, the top-level member scan, and
 * error paths and messages. The record types come from sample_records.hpp.
 */
#include "records/json_read.hpp"

#include "records/entry_points.hpp"
#include "records/json_write.hpp"
#include "records/sample_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace vlq {
namespace {

using Kind = JsonValue::Kind;

// The member scan decides a text as the reader does: alone, as the value
// of a member beside the one scanned for, and in an array after a string
// long enough that the text lies across the scan's blocks of 64 bytes.
void expect_scan_decides(const std::string& text, bool accepted, const std::string& name) {
  // In the third form, '[' is byte 0 and the opening quote is byte 1. The 61 p's fill bytes 2 to
  // 62, the closing quote is byte 63, the last of the first block, and the comma is byte 64, so
  // the text starts at byte 65, inside the second block.
  const std::string placed[] = {
      text,
      R"({"model":"m","x":)" + text + "}",
      R"([")" + std::string(61, 'p') + R"(",)" + text + "]",
  };
  for (const std::string& t : placed) {
    // substr(0, 40) keeps failure output short for long inputs.
    EXPECT_EQ(scan_json_member(t, "model").has_value(), accepted)
        << name << " in " << t.substr(0, 40);
  }
}

// --- numbers ---------------------------------------------------------------

struct NumberRow {
  const char* text;
  bool accepted;
  Kind kind;
  double value;  // compared for the kind's own representation
};

// Integers without a fraction or exponent read as non_negative up to 2^64-1, or as negative down
// to -2^63. One past either end, or -0, or any fraction or exponent reads as floating. Magnitudes
// past the largest double are refused, while underflow reads as a signed zero. For example,
// 0.000001e315 is 1e309 and refused, 100e306 is 1e308, and 0e999999999 is zero however large its
// exponent.
TEST(JsonRead, NumbersAreClassifiedByTheirText) {
  const NumberRow rows[] = {
      {"0", true, Kind::non_negative, 0},
      {"18446744073709551615", true, Kind::non_negative, 18446744073709551615.0},
      {"18446744073709551616", true, Kind::floating, 18446744073709551616.0},
      {"-1", true, Kind::negative, -1},
      {"-9223372036854775808", true, Kind::negative, -9223372036854775808.0},
      {"-9223372036854775809", true, Kind::floating, -9223372036854775809.0},
      {"-0", true, Kind::floating, -0.0},
      {"1.0", true, Kind::floating, 1.0},
      {"1e0", true, Kind::floating, 1.0},
      {"1E+2", true, Kind::floating, 100.0},
      {"-2.5e-3", true, Kind::floating, -0.0025},
      {"1e-400", true, Kind::floating, 0.0},
      {"-1e-400", true, Kind::floating, -0.0},
      {"4.9e-324", true, Kind::floating, 4.9e-324},
      {"0e999999999", true, Kind::floating, 0.0},
      {"1.7976931348623157e308", true, Kind::floating, 1.7976931348623157e308},
      {"1.7976931348623159e308", false, Kind::null, 0},
      {"1e400", false, Kind::null, 0},
      {"-1e400", false, Kind::null, 0},
      {"0.000001e315", false, Kind::null, 0},
      {"0.000001e-318", true, Kind::floating, 0.0},
      {"100e306", true, Kind::floating, 1e308},
      {"01", false, Kind::null, 0},
      {"-01", false, Kind::null, 0},
      {"+1", false, Kind::null, 0},
      {"1.", false, Kind::null, 0},
      {".5", false, Kind::null, 0},
      {"-", false, Kind::null, 0},
      {"1e", false, Kind::null, 0},
      {"1e+", false, Kind::null, 0},
      {"0x10", false, Kind::null, 0},
      {"Infinity", false, Kind::null, 0},
      {"NaN", false, Kind::null, 0},
  };
  for (const NumberRow& row : rows) {
    auto v = parse_json_value(row.text);
    // ASSERT ensures v is only dereferenced when the acceptance matches.
    ASSERT_EQ(v.has_value(), row.accepted) << row.text;
    expect_scan_decides(row.text, row.accepted, row.text);
    if (!row.accepted) continue;
    ASSERT_EQ(v->kind(), row.kind) << row.text;
    switch (row.kind) {
      case Kind::non_negative:
        EXPECT_EQ(static_cast<double>(v->as_non_negative()), row.value) << row.text;
        break;
      case Kind::negative:
        EXPECT_EQ(static_cast<double>(v->as_negative()), row.value) << row.text;
        break;
      default:
        EXPECT_EQ(v->as_floating(), row.value) << row.text;
        // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is compared separately for rows
        // such as "-0" and "-1e-400".
        EXPECT_EQ(std::signbit(v->as_floating()), std::signbit(row.value)) << row.text;
        break;
    }
  }
}

// The double comparisons above cannot tell apart neighbouring integers near 2^64, so the extremes
// are compared exactly as integers here.
TEST(JsonRead, IntegerExtremesKeepTheirExactValue) {
  auto max = parse_json_value("18446744073709551615");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->as_non_negative(), 18446744073709551615ull);
  auto min = parse_json_value("-9223372036854775808");
  ASSERT_TRUE(min);
  EXPECT_EQ(min->as_negative(), INT64_MIN);
}

struct FieldRangeRow {
  const char* field;
  const char* number;
  bool accepted;
};

// Each field takes exactly its type's range, for example 255 for u8 with 256 refused. -0, a
// fraction or an exponent is refused even when the value is integral, and so are strings and null.
TEST(JsonRead, IntegerFieldsAcceptOnlyIntegersInTheirRange) {
  const FieldRangeRow rows[] = {
      {"u8", "0", true},
      {"u8", "255", true},
      {"u8", "256", false},
      {"u8", "-1", false},
      {"u8", "-0", false},
      {"u8", "1.0", false},
      {"u8", "1e0", false},
      {"u16", "65535", true},
      {"u16", "65536", false},
      {"u64", "18446744073709551615", true},
      {"u64", "18446744073709551616", false},
      {"u64", "-1", false},
      {"i64", "-9223372036854775808", true},
      {"i64", "9223372036854775807", true},
      {"i64", "9223372036854775808", false},
      {"i64", "-0", false},
      {"i64", "0.0", false},
      {"i64", "1e2", false},
      {"i64", "\"1\"", false},
      {"i64", "null", false},
  };
  for (const FieldRangeRow& row : rows) {
    // The text starts with every field at zero. The search key includes the quotes and ":0", so
    // only the row's own member is replaced by its number.
    std::string text = R"({"u8":0,"u16":0,"u64":0,"i64":0})";
    const std::string key = std::string("\"") + row.field + "\":0";
    text.replace(text.find(key), key.size(), std::string("\"") + row.field + "\":" + row.number);
    for (Entry entry : kAllEntries) {
      auto r = read_via<Numbers>(entry, text);
      EXPECT_EQ(r.has_value(), row.accepted) << row.field << "=" << row.number << " via " << entry;
    }
  }
}

// --- strings ---------------------------------------------------------------

struct StringRow {
  const char* name;
  std::string json;  // the whole JSON text
  bool accepted;
  std::string decoded;
};

// Escapes decode to UTF-8, with a high and a low surrogate combined into one character. Any
// surrogate escape left unpaired is refused. Raw bytes below 0x20 are refused while DEL is kept.
// Raw multi-byte text must be shortest-form UTF-8, must not encode a surrogate, and must not go
// past the highest code point.
TEST(JsonRead, StringsAreStrictUtf8WithPairedSurrogates) {
  const StringRow rows[] = {
      {"surrogate pair", R"("\ud83d\ude00")", true, "\xF0\x9F\x98\x80"},
      {"upper-case hex", R"("\u00E9\u00e9")", true, "\xC3\xA9\xC3\xA9"},
      {"escaped NUL", R"("a\u0000b")", true, std::string("a\0b", 3)},
      {"two-character escapes", R"("\"\\\/\b\f\n\r\t")", true, "\"\\/\b\f\n\r\t"},
      {"raw DEL", "\"\x7f\"", true, "\x7f"},
      {"raw four-byte character", "\"\xF0\x9F\x98\x80\"", true, "\xF0\x9F\x98\x80"},
      {"highest code point", "\"\xF4\x8F\xBF\xBF\"", true, "\xF4\x8F\xBF\xBF"},
      {"long ASCII run", std::string(1, '"').append(100, 'x').append(1, '"'), true,
       std::string(100, 'x')},
      {"lone low surrogate", R"("\ude00")", false, ""},
      {"high surrogate at the end", R"("\ud83d")", false, ""},
      {"high surrogate then a character", R"("\ud83dx")", false, ""},
      {"high surrogate then a non-low escape", R"("\ud83d\u0041")", false, ""},
      {"high surrogate then a two-character escape", R"("\ud83d\n")", false, ""},
      {"unknown escape", R"("\x41")", false, ""},
      {"upper-case U escape", R"("\U0041")", false, ""},
      {"short hex", R"("\u41")", false, ""},
      {"raw tab", "\"a\tb\"", false, ""},
      {"raw U+001F", "\"\x1f\"", false, ""},
      {"raw NUL", std::string("\"\0\"", 3), false, ""},
      {"overlong two bytes", "\"\xC0\x80\"", false, ""},
      {"overlong three bytes", "\"\xE0\x80\xAF\"", false, ""},
      {"encoded surrogate", "\"\xED\xA0\x80\"", false, ""},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", false, ""},
      {"truncated sequence", "\"\xE2\x82\"", false, ""},
      {"lone continuation byte", "\"\x80\"", false, ""},
      {"Latin-1 byte", "\"\xE9\"", false, ""},
      {"unterminated", "\"abc", false, ""},
  };
  for (const StringRow& row : rows) {
    auto v = parse_json_value(row.json);
    ASSERT_EQ(v.has_value(), row.accepted) << row.name;
    expect_scan_decides(row.json, row.accepted, row.name);
    // The string's content at every place of a block: the faults and
    // escapes fall before, on and after the border of two blocks.
    for (std::size_t shift = 1; shift < 70; ++shift) {
      // shifted is an opening quote, then shift x's, then the row's JSON without its own opening
      // quote. The content therefore moves shift bytes further in, and shifts 1 to 69 carry every
      // error and escape across a full 64-byte block.
      std::string shifted(1, '"');
      shifted.append(shift, 'x');
      shifted += row.json.substr(1);
      EXPECT_EQ(parse_json_value(shifted).has_value(), row.accepted) << row.name << " +" << shift;
      EXPECT_EQ(scan_json_member(shifted, "model").has_value(), row.accepted)
          << row.name << " +" << shift;
    }
    if (!row.accepted) continue;
    // The decoded text is compared only for the unshifted input, whose content has no added x's.
    ASSERT_TRUE(v->is_string()) << row.name;
    EXPECT_EQ(v->as_string(), row.decoded) << row.name;
  }
}

TEST(JsonRead, KeysAreComparedAfterUnescaping) {
  for (Entry entry : kAllEntries) {
    auto r = read_via<Pair3>(entry, R"({"\u0061":"1","b":"2","\u0063":"3"})");
    ASSERT_TRUE(r) << entry;
    EXPECT_EQ(*r, (Pair3{"1", "2", "3"})) << entry;
    // A key that differs in case names no field.
    EXPECT_FALSE(read_via<Pair3>(entry, R"({"A":"1","b":"2","c":"3"})")) << entry;
  }
}

TEST(JsonRead, SecretFieldsReadTheirDecodedText) {
  // The secret holds the unescaped text. WithSecret can also be read from a two-element array.
  auto r = read_json_text<WithSecret>(R"({"entry":"e","secret":"a\"b\u00e9"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->secret.view(), "a\"b\xC3\xA9");
  auto v = parse_json_value(R"(["e","tok"])");
  ASSERT_TRUE(v);
  auto from_value = read_json_value<WithSecret>(std::move(*v));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value->secret.view(), "tok");
}

// --- whitespace and trailing text ------------------------------------------

struct TextRow {
  const char* name;
  std::string text;
  bool accepted;
};

// Only space, tab, CR and LF may come before or after the value. A form feed, a byte-order mark, a
// non-breaking space, a trailing NUL or a second value makes the text invalid.
TEST(JsonRead, OnlyJsonWhitespaceMaySurroundTheValue) {
  const TextRow rows[] = {
      {"final line feed", "{\"a\":\"1\",\"b\":\"2\",\"c\":\"3\"}\n", true},
      {"all four whitespace bytes", " \t\r\n[\"1\",\"2\",\"3\"] \t\r\n", true},
      {"empty input", "", false},
      {"whitespace only", "  \n", false},
      {"byte-order mark", "\xEF\xBB\xBF[\"1\",\"2\",\"3\"]", false},
      {"form feed", "\f[\"1\",\"2\",\"3\"]", false},
      {"non-breaking space", "\xC2\xA0[\"1\",\"2\",\"3\"]", false},
      {"NUL after the value", std::string("[\"1\",\"2\",\"3\"]\0", 14), false},
      {"a second value", "[\"1\",\"2\",\"3\"] 1", false},
      {"a stray brace", "[\"1\",\"2\",\"3\"]}", false},
  };
  for (const TextRow& row : rows) {
    for (Entry entry : kAllEntries) {
      EXPECT_EQ(read_via<Pair3>(entry, row.text).has_value(), row.accepted)
          << row.name << " via " << entry;
    }
    // The array rows hold no member "a" yet are accepted, so the scan's verdict depends on
    // validity, not on whether the member is found.
    EXPECT_EQ(scan_json_member(row.text, "a").has_value(), row.accepted) << row.name;
  }
}

TEST(JsonRead, SyntaxErrorsInsideObjectsAndArrays) {
  const TextRow rows[] = {
      {"comma before the closing brace", R"({"a":"1","b":"2","c":"3",})", false},
      {"missing comma", R"({"a":"1" "b":"2","c":"3"})", false},
      {"missing colon", R"({"a" "1","b":"2","c":"3"})", false},
      {"comma before the closing bracket", R"(["1","2","3",])", false},
      {"leading comma", R"([,"1","2","3"])", false},
      {"unquoted key", R"({a:"1","b":"2","c":"3"})", false},
      {"single quotes", R"(['1','2','3'])", false},
      {"unclosed", R"(["1","2","3")", false},
  };
  for (const TextRow& row : rows) {
    for (Entry entry : kAllEntries) {
      EXPECT_EQ(read_via<Pair3>(entry, row.text).has_value(), row.accepted)
          << row.name << " via " << entry;
    }
    expect_scan_decides(row.text, row.accepted, row.name);
  }
}

// --- nesting ---------------------------------------------------------------

std::string nested_arrays(int depth) {
  // Opens depth arrays and then closes them, so the text reaches depth open levels at its deepest.
  return std::string(depth, '[') + std::string(depth, ']');
}

// Both the parser and the scan accept 127 open levels and refuse the 128th. Objects count the same
// as arrays: 63 arrays, an object and 63 more arrays make 127 and are accepted, while 64 arrays in
// front make 128 and are refused.
TEST(JsonRead, At127OpenLevelsTheNextIsRefused) {
  EXPECT_TRUE(parse_json_value(nested_arrays(127)));
  EXPECT_FALSE(parse_json_value(nested_arrays(128)));
  EXPECT_TRUE(scan_json_member(nested_arrays(127), "model"));
  EXPECT_FALSE(scan_json_member(nested_arrays(128), "model"));
  // A million unclosed brackets are refused rather than descended into.
  EXPECT_FALSE(scan_json_member(std::string(1'000'000, '['), "model"));
  EXPECT_TRUE(parse_json_value(std::string(63, '[') + "{\"k\":" + nested_arrays(63) + "}" +
                               std::string(63, ']')));
  EXPECT_FALSE(parse_json_value(std::string(64, '[') + "{\"k\":" + nested_arrays(63) + "}" +
                                std::string(64, ']')));
  // Deep input far past the limit is refused without exhausting the stack.
  EXPECT_FALSE(parse_json_value(std::string(1'000'000, '[')));
}

TEST(JsonRead, TheRecordItselfCountsTowardsTheLimitOfAValueField) {
  // The record's brace is one level: its JSON-value field may hold 126.
  const std::string ok = R"({"name":"n","data":)" + nested_arrays(126) + "}";
  // One level for the record's brace plus 127 arrays makes 128, one past the limit.
  const std::string deep = R"({"name":"n","data":)" + nested_arrays(127) + "}";
  for (Entry entry : kAllEntries) {
    EXPECT_TRUE(read_via<Lenient>(entry, ok)) << entry;
    EXPECT_FALSE(read_via<Lenient>(entry, deep)) << entry;
  }
}

// With the text and tracked entry points, a member the record does not use is still checked for
// syntax, string encoding and number grammar. Its nesting depth and number ranges are not checked,
// so 100000 nested arrays, 1e400 and -0 are all read over. The value entry point parses the whole
// text first, so it refuses both the depth and the range.
TEST(JsonRead, AValueReadOverIsCheckedForSyntaxOnly) {
  const std::string deep_dropped =
      R"({"name":"n","data":1,"extra":)" + nested_arrays(100'000) + "}";
  // 01e5 has a leading zero and fails the number grammar itself, which applies even where ranges
  // go unchecked.
  const std::string huge_number_dropped = R"({"name":"n","data":1,"extra":[1e400,-0,01e5]})";
  const std::string broken_dropped = R"({"name":"n","data":1,"extra":[1,]})";
  const std::string bad_string_dropped = "{\"name\":\"n\",\"data\":1,\"extra\":\"\xC0\x80\"}";
  for (Entry entry : {Entry::text, Entry::tracked}) {
    EXPECT_TRUE(read_via<Lenient>(entry, deep_dropped)) << entry;
    EXPECT_FALSE(read_via<Lenient>(entry, broken_dropped)) << entry;
    EXPECT_FALSE(read_via<Lenient>(entry, bad_string_dropped)) << entry;
  }
  // "01e5" is not a number at all, even where ranges are not checked.
  EXPECT_FALSE(read_json_text<Lenient>(huge_number_dropped));
  EXPECT_TRUE(read_json_text<Lenient>(R"({"name":"n","data":1,"extra":[1e400,-0]})"));
  // Parsing first applies every rule to the whole text.
  EXPECT_FALSE(read_via<Lenient>(Entry::value, deep_dropped));
  EXPECT_FALSE(read_via<Lenient>(Entry::value, R"({"name":"n","data":1,"extra":[1e400]})"));
}

// --- repeated keys ---------------------------------------------------------

TEST(JsonRead, RepeatedKeysDependOnPositionAndEntryPoint) {
  // The text and tracked entry points refuse a repeated record key. The value entry point accepts
  // it, and the later value "4" is kept.
  const std::string record_twice = R"({"a":"1","b":"2","c":"3","a":"4"})";
  EXPECT_FALSE(read_via<Pair3>(Entry::text, record_twice));
  EXPECT_FALSE(read_via<Pair3>(Entry::tracked, record_twice));
  auto merged = read_via<Pair3>(Entry::value, record_twice);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->a, "4");

  // Spelled differently, still the same key.
  EXPECT_FALSE(read_via<Pair3>(Entry::text, R"({"a":"1","b":"2","c":"3","\u0061":"4"})"));

  // In a map field and in a JSON-value field, a repeated key is accepted through every entry point
  // and the last value is kept. The repeated "k" inside the first, replaced "n" entry does not
  // fail the read either.
  const std::string map_twice =
      R"({"keys":{"nvidia":["1","2","3"],"cerebras":["x","y","z"],"nvidia":["4","5","6"]},"named":{"n":{"name":"a","data":{"k":1,"k":2}},"n":{"name":"b","data":0}}})";
  for (Entry entry : kAllEntries) {
    auto r = read_via<Outer>(entry, map_twice);
    ASSERT_TRUE(r) << entry;
    EXPECT_EQ(r->keys.at(HostedProvider::nvidia), (Pair3{"4", "5", "6"})) << entry;
    EXPECT_EQ(r->named.at("n").name, "b") << entry;
  }
  for (Entry entry : kAllEntries) {
    auto r = read_via<Lenient>(entry, R"({"name":"a","data":{"k":1,"k":2}})");
    ASSERT_TRUE(r) << entry;
    // The value field keeps only the last member of the repeated key, which gives {"k":2}.
    EXPECT_EQ(r->data, *parse_json_value(R"({"k":2})")) << entry;
  }
}

// --- one top-level member ------------------------------------------------

TEST(JsonRead, ScanningOneMemberChecksTheWholeText) {
  struct Row {
    std::string text;
    bool valid;
    bool is_object;
    std::optional<std::string> value;  // the member's compact text, when present
  };
  const Row rows[] = {
      {R"({"model":"a","x":[1,{"y":2}],"model":"b"})", true, true, R"("b")"},
      {R"({"x":1})", true, true, std::nullopt},
      {R"({"model":7})", true, true, "7"},
      {R"([{"model":"a"}])", true, false, std::nullopt},
      {R"("model")", true, false, std::nullopt},
      {R"({"model":"a",})", false, false, std::nullopt},
      {R"({"model":"a"} x)", false, false, std::nullopt},
      {R"({"model":"a","big":1e400})", false, false, std::nullopt},
      {R"({"model":"a","deep":)" + nested_arrays(127) + "}", false, false, std::nullopt},
      {R"({"model":"a","deep":)" + nested_arrays(126) + "}", true, true, R"("a")"},
      {R"({"model":"a","s":"\ud800"})", false, false, std::nullopt},
      {"", false, false, std::nullopt},
      {R"({"mod\u0065l":"x"})", true, true, R"("x")"},
      {R"({"model\n":"x","x":{"model":"inner"},"arr":[{"model":1}]})", true, true, std::nullopt},
      {R"({ "model" : { "a" : [ 1 , 2 ] } , "b" : 1 })", true, true, R"({"a":[1,2]})"},
      {R"({"model":")" + std::string(100, 'l') + R"(\"\\\u00e9)" + "\xc3\xa9\"}", true, true,
       "\"" + std::string(100, 'l') + "\\\"\\\\\xc3\xa9\xc3\xa9\""},
      {R"({"model":"a","n":1)" + std::string(308, '0') + "}", true, true, R"("a")"},
      {R"({"model":"a","n":1)" + std::string(309, '0') + "}", false, false, std::nullopt},
      {R"({"model":"a","s":")" + std::string(40'000, 'x') + "\xe9\"}", false, false, std::nullopt},
  };
  for (const Row& row : rows) {
    auto r = scan_json_member(row.text, "model");
    ASSERT_EQ(r.has_value(), row.valid) << row.text.substr(0, 60);
    if (!r) continue;
    EXPECT_EQ(r->is_object, row.is_object) << row.text.substr(0, 60);
    ASSERT_EQ(r->value.has_value(), row.value.has_value()) << row.text.substr(0, 60);
    if (row.value) {
      EXPECT_EQ(write_json_compact(*r->value), *row.value) << row.text.substr(0, 60);
    }
  }
}

// --- errors ----------------------------------------------------------------

TEST(JsonRead, TrackedErrorsCarryTheKeyPath) {
  struct Row {
    std::string text;
    const char* path;
  };
  // Paths name members with a dot and array elements with a bracketed index, so the 1e400 in the
  // second element of named.n is reported at ".named.n[1]". An unknown member is reported at its
  // own key, and a map key that names no provider is reported at ".keys.Nvidia".
  const Row rows[] = {
      {R"({"keys":{"nvidia":{"a":"1","b":2,"c":"3"}},"named":{}})", ".keys.nvidia.b"},
      {R"({"keys":{},"named":{"n":["x",[1,1e400]]}})", ".named.n[1]"},
      {R"({"keys":{},"named":{},"extra":["a","b"]})", ".extra"},
      {R"({"keys":{"Nvidia":["a","b","c"]},"named":{}})", ".keys.Nvidia"},
  };
  for (const Row& row : rows) {
    auto r = read_json_text_tracked<Outer>(row.text);
    ASSERT_FALSE(r) << row.text;
    EXPECT_EQ(r.error().path, row.path) << row.text << ": " << r.error().message;
    // The plain text entry point refuses the same input without a path.
    auto plain = read_json_text<Outer>(row.text);
    ASSERT_FALSE(plain);
    // The plain text entry point keeps no path, so its error path is empty.
    EXPECT_EQ(plain.error().path, "");
  }
}

TEST(JsonRead, ErrorsNeverQuoteInputValues) {
  // Each input fails in a different way: a repeated key, an unknown key, a bad escape, a wrong
  // type, a wrong element count, a wrong shape and a missing field. In every case the word appears
  // only inside keys' values, and neither the message nor the path may contain it.
  const std::string inputs[] = {
      R"({"entry":"e","secret":"SECRET","secret":5})",
      R"({"entry":"SECRET","secret":"SECRET","other":"SECRET"})",
      R"({"entry":"SECRET","secret":"SECRET\q"})",
      R"({"entry":"SECRET","secret":["SECRET"]})",
      R"(["SECRET","SECRET","SECRET"])",
      R"("SECRET")",
      R"({"entry":"SECRET"})",
  };
  for (const std::string& input : inputs) {
    for (Entry entry : kAllEntries) {
      auto r = read_via<WithSecret>(entry, input);
      ASSERT_FALSE(r) << input;
      EXPECT_EQ(r.error().message.find("SECRET"), std::string::npos) << r.error().message;
      EXPECT_EQ(r.error().path.find("SECRET"), std::string::npos) << r.error().path;
    }
  }
}

}  // namespace
}  // namespace vlq
