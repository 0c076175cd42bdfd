/*
 * Runs every file in the conformance suite's parsing directory through both parse_json_value and
 * scan_json_member, and checks each against its expected verdict. Files prefixed y_ must be
 * accepted and n_ refused. i_ files take their verdict from the table below, and files with any
 * other prefix are skipped. A missing directory, an i_ file without an entry, or a run that checks
 * no file fails the test.
 */
#include "records/json_read.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace vlq {
namespace {

namespace fs = std::filesystem;

// VLQ_TESTDATA_DIR is supplied at build time. The first assertion of the test fails if this
// directory does not exist.
const fs::path kSuite = fs::path(VLQ_TESTDATA_DIR) / "jsontestsuite" / "test_parsing";

// Binary mode keeps every byte, such as a byte-order mark, CR or invalid UTF-8, as it is in the
// file, so the parser sees the exact content.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The implementation-defined cases, decided by our reading rules: a
// magnitude beyond a double is refused, underflow and integers beyond 64
// bits read as floats; every invalid string, a byte-order mark and 128 or
// more levels of nesting are refused.
const std::map<std::string, bool> kImplementationDefined = {
    {"i_number_double_huge_neg_exp.json", true},
    {"i_number_huge_exp.json", false},
    {"i_number_neg_int_huge_exp.json", false},
    {"i_number_pos_double_huge_exp.json", false},
    {"i_number_real_neg_overflow.json", false},
    {"i_number_real_pos_overflow.json", false},
    {"i_number_real_underflow.json", true},
    {"i_number_too_big_neg_int.json", true},
    {"i_number_too_big_pos_int.json", true},
    {"i_number_very_big_negative_int.json", true},
    {"i_object_key_lone_2nd_surrogate.json", false},
    {"i_string_1st_surrogate_but_2nd_missing.json", false},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", false},
    {"i_string_UTF-16LE_with_BOM.json", false},
    {"i_string_UTF-8_invalid_sequence.json", false},
    {"i_string_UTF8_surrogate_U+D800.json", false},
    {"i_string_incomplete_surrogate_and_escape_valid.json", false},
    {"i_string_incomplete_surrogate_pair.json", false},
    {"i_string_incomplete_surrogates_escape_valid.json", false},
    {"i_string_invalid_lonely_surrogate.json", false},
    {"i_string_invalid_surrogate.json", false},
    {"i_string_invalid_utf-8.json", false},
    {"i_string_inverted_surrogates_U+1D11E.json", false},
    {"i_string_iso_latin_1.json", false},
    {"i_string_lone_second_surrogate.json", false},
    {"i_string_lone_utf8_continuation_byte.json", false},
    {"i_string_not_in_unicode_range.json", false},
    {"i_string_overlong_sequence_2_bytes.json", false},
    {"i_string_overlong_sequence_6_bytes.json", false},
    {"i_string_overlong_sequence_6_bytes_null.json", false},
    {"i_string_truncated-utf-8.json", false},
    {"i_string_utf16BE_no_BOM.json", false},
    {"i_string_utf16LE_no_BOM.json", false},
    {"i_structure_500_nested_arrays.json", false},
    {"i_structure_UTF-8_BOM_empty_object.json", false},
};

TEST(JsonTestSuite, EveryFileDecidedByTheReadingRules) {
  ASSERT_TRUE(fs::is_directory(kSuite)) << "missing conformance data at " << kSuite;
  bool any = false;
  // Directory order is unspecified, which is harmless because each file is checked on its own.
  for (const auto& entry : fs::directory_iterator(kSuite)) {
    const std::string name = entry.path().filename().string();
    bool expected = false;
    if (name.starts_with("y_")) {
      expected = true;
    } else if (name.starts_with("n_")) {
      expected = false;
    } else if (name.starts_with("i_")) {
      auto it = kImplementationDefined.find(name);
      // ASSERT ends the test, so a new i_ file without a decision is reported rather than given a
      // default.
      ASSERT_NE(it, kImplementationDefined.end()) << "no decision for " << name;
      expected = it->second;
    } else {
      continue;
    }
    const std::string text = read_file(entry.path());
    auto parsed = parse_json_value(text);
    EXPECT_EQ(parsed.has_value(), expected) << name;
    // The local gateway's member scan decides every file the same way.
    EXPECT_EQ(scan_json_member(text, "model").has_value(), expected) << name << " (member scan)";
    any = true;
  }
  // any keeps a directory with no prefixed files from passing with no checks at all.
  EXPECT_TRUE(any) << "no cases found in " << kSuite;
}

}  // namespace
}  // namespace vlq
