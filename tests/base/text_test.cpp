/*
 * Table-driven checks of the text helpers: ASCII-only case folding and case-insensitive
 * comparison, hex digit reading and hex encoding, percent-encoding of one byte and
 * percent-decoding, and UTF-8 validation, encoding and lossy decoding. Each row carries a name
 * that is streamed into every failed expectation, so a failure points straight at its case. The
 * rows sit on the edges of each accepted range: the character just before and after a letter or
 * digit range, wide values whose low byte alone would match, and sequences cut short by the end of
 * the input.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/table_row.hpp"

namespace vlq {
namespace {

using namespace std::string_literals;

// ---- ASCII case -----------------------------------------------------------

TEST(AsciiLower, FoldsOnlyTheLettersAToZ) {
  // Rows cover both sides of each ASCII letter range and capitals outside ASCII, none of which may
  // change.
  const test::Row<char32_t, char32_t> rows[] = {
      {"A", 'A', 'a'},
      {"Z", 'Z', 'z'},
      {"@ before A", '@', '@'},
      {"[ after Z", '[', '['},
      {"` before a", '`', '`'},
      {"lower case stays", 'q', 'q'},
      {"digit", '7', '7'},
      {"latin-1 capital A grave", 0xC0, 0xC0},
      {"capital I with dot above", 0x130, 0x130},
      {"Kelvin sign", 0x212A, 0x212A},
      // Each of these is a capital letter plus 0x100: narrowing to a byte
      // would fold it.
      {"A plus 0x100", 0x141, 0x141},
      {"Z plus 0x100", 0x15A, 0x15A},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ascii_lower(row.input), row.expected) << row.name;
    // The char overload is only checked for inputs below 0x80, since a wider code point cannot be
    // narrowed to char without changing its value.
    if (row.input < 0x80) {
      EXPECT_EQ(ascii_lower(static_cast<char>(row.input)), static_cast<char>(row.expected))
          << row.name;
    }
  }
  // Every byte from 0x80 to 0xFF, which is negative wherever char is signed, must come back
  // unchanged from the char overload.
  for (int b = 0x80; b <= 0xFF; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(ascii_lower(c), c) << "byte " << b;
  }
}

// Each row gives the expected result of equals, starts_with and ends_with for one pair; pairs
// differing by 0x20 outside the letter ranges catch a fold that flips that bit without first
// checking for a letter.
TEST(AsciiCase, ComparesIgnoringTheCaseOfAsciiLettersOnly) {
  struct Row {
    const char* name;
    std::string s;
    std::string other;
    bool equals;
    bool starts_with;
    bool ends_with;
  } rows[] = {
      {"same", "abc", "abc", true, true, true},
      {"different case", "Content-Type", "content-TYPE", true, true, true},
      {"@ and ` differ by the case bit only", "@", "`", false, false, false},
      {"[ and { differ by the case bit only", "[", "{", false, false, false},
      {"non-ASCII letters are not folded", "\xC3\x89", "\xC3\xA9", false, false, false},
      {"shorter other is a prefix", "abc", "AB", false, true, false},
      {"shorter other is a suffix", "vnd.api+JSON", "+json", false, false, true},
      {"scheme prefix", "HTTPS://host", "https://", false, true, false},
      {"empty other", "abc", "", false, true, true},
      {"both empty", "", "", true, true, true},
      {"other longer", "ab", "abc", false, false, false},
      {"NUL is compared too", "a\0B"s, "A\0b"s, true, true, true},
      {"NUL against another byte", "a\0"s, "a\x01", false, false, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(iequals(row.s, row.other), row.equals) << row.name;
    // Equality must hold in both argument orders, while the prefix and suffix checks are
    // asymmetric and run only one way.
    EXPECT_EQ(iequals(row.other, row.s), row.equals) << row.name << " (swapped)";
    EXPECT_EQ(istarts_with(row.s, row.other), row.starts_with) << row.name;
    EXPECT_EQ(iends_with(row.s, row.other), row.ends_with) << row.name;
  }
}

TEST(AsciiCase, LowerCopyChangesOnlyAsciiCapitals) {
  // The NUL row uses std::string literals so the embedded NUL and the byte after it stay part of
  // the input instead of ending it.
  const test::Row<std::string, std::string> rows[] = {
      {"mixed", "MiXeD-Case 123", "mixed-case 123"},
      {"neighbours of the letters", "@[`{", "@[`{"},
      {"non-ASCII", "\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9"},
      {"NUL kept", "A\0B"s, "a\0b"s},
      {"empty", "", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(to_ascii_lower(row.input), row.expected) << row.name;
}

// ---- Hexadecimal ----------------------------------------------------------

TEST(HexDigitValue, ReadsTheThreeDigitRangesAndNothingNextToThem) {
  // A result of -1 marks a non-digit. With a signed char, ('0' | 0x80) is negative, so converting
  // it to char32_t gives 0xFFFFFFB0; its low seven bits still spell '0', yet it must read as no
  // digit.
  const test::Row<char32_t, int> rows[] = {
      {"/ before 0", '/', -1},
      {"0", '0', 0},
      {"9", '9', 9},
      {": after 9", ':', -1},
      {"@ before A", '@', -1},
      {"A", 'A', 10},
      {"F", 'F', 15},
      {"G", 'G', -1},
      {"` before a", '`', -1},
      {"a", 'a', 10},
      {"f", 'f', 15},
      {"g", 'g', -1},
      {"NUL", 0, -1},
      {"fullwidth zero", 0xFF10, -1},
      {"0 plus 0x100", 0x130, -1},
      {"a plus 0x100", 0x161, -1},
      {"negative char whose low bits are 0", static_cast<char32_t>(static_cast<char>('0' | 0x80)),
       -1},
  };
  for (const auto& row : rows) EXPECT_EQ(hex_digit_value(row.input), row.expected) << row.name;
}

// The nibble-order row uses 0x0F then 0xF0, so swapped nibbles would give f00f instead of 0ff0.
TEST(HexEncode, WritesTwoLowerCaseDigitsPerByteHighNibbleFirst) {
  const test::Row<std::string, std::string> rows[] = {
      {"empty", "", ""},
      {"zero", "\0"s, "00"},
      {"nibble order", "\x0F\xF0", "0ff0"},
      {"letters lower case", "\xAB\xCD\xEF\x01", "abcdef01"},
      {"around the sign bit", "\x7F\x80\xFF", "7f80ff"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(hex_encode(row.input), row.expected) << row.name;
    // Into caller storage: exactly two digits per byte, nothing past them.
    std::string buffer(row.expected.size() + 1, '#');
    // The '#' filler shows both that every digit slot was written and that the slot after them was
    // not; with empty input only the single '#' remains.
    hex_encode_into(row.input, buffer.data());
    EXPECT_EQ(buffer, row.expected + "#") << row.name;
  }
}

TEST(PercentEncode, AppendsPercentAndTwoUpperCaseDigits) {
  const test::Row<unsigned char, std::string> rows[] = {
      {"zero", 0x00, "x%00"},
      {"slash", 0x2F, "x%2F"},
      {"letters upper case", 0xAB, "x%AB"},
      {"highest", 0xFF, "x%FF"},
  };
  for (const auto& row : rows) {
    // Starting from "x" shows the escape is appended rather than replacing the string, and the
    // digits are upper case, unlike hex_encode.
    std::string out = "x";
    append_percent_encoded(out, row.input);
    EXPECT_EQ(out, row.expected) << row.name;
  }
}

// A percent stays literal unless two hex digits follow within the input. Decoding is one pass, so
// %2541 yields %41, not A. In %%41 the first percent is kept because the character after it is not
// a hex digit, then %41 decodes to A.
TEST(PercentDecode, DecodesOnlyAPercentFollowedByTwoHexDigits) {
  const test::Row<std::string, std::string> rows[] = {
      {"empty", "", ""},
      {"no percent", "a/b c", "a/b c"},
      {"two digits", "%41", "A"},
      {"upper-case digits", "%C3%A9", "\xC3\xA9"},
      {"lower-case digits", "%c3%a9", "\xC3\xA9"},
      {"mixed case", "%aF", "\xAF"},
      {"back to back", "%41%42", "AB"},
      {"NUL", "a%00b", "a\0b"s},
      {"any byte", "%ff%80", "\xFF\x80"},
      {"percent alone", "%", "%"},
      {"percent at the end", "ab%", "ab%"},
      {"one digit at the end", "ab%4", "ab%4"},
      {"one digit then a non-digit", "%4g-", "%4g-"},
      {"non-digit then a digit", "%g4", "%g4"},
      {"neighbours of the digit ranges", "%/0%:0%@0%G0%`0%g0%0/%0:", "%/0%:0%@0%G0%`0%g0%0/%0:"},
      {"non-ASCII after the percent", "%\xC3\xA9", "%\xC3\xA9"},
      {"decoded once only", "%2541", "%41"},
      {"percent before an encoded byte", "%%41", "%A"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(percent_decode(row.input), row.expected) << row.name;
  }
}

// A view is read to its end and no further, whatever the bytes after it.
TEST(PercentDecode, StopsAtTheEndOfTheView) {
  // Each view is a prefix of "a%41", so a decoder that looked past the view's size would find the
  // remaining digits there and decode them.
  const test::Row<std::string_view, std::string> rows[] = {
      {"percent at the end", std::string_view("a%41").substr(0, 2), "a%"},
      {"one digit at the end", std::string_view("a%41").substr(0, 3), "a%4"},
      {"two digits at the end", std::string_view("a%41").substr(0, 4), "aA"},
  };
  for (const auto& row : rows) EXPECT_EQ(percent_decode(row.input), row.expected) << row.name;
}

// ---- UTF-8 ----------------------------------------------------------------

TEST(Utf8, ChecksShortestFormsWithoutSurrogatesUpToU10FFFF) {
  // first_length is what utf8_sequence_length reports for the sequence at the start, 0 when that
  // sequence is ill-formed, while valid covers the whole input; the last two rows have a
  // well-formed first sequence but a broken tail.
  struct Row {
    const char* name;
    std::string input;
    std::size_t first_length;  // of the sequence at the start
    bool valid;                // the whole input
  } rows[] = {
      {"ASCII", "a", 1, true},
      {"NUL", "\0"s, 1, true},
      {"DEL", "\x7F", 1, true},
      {"lone continuation byte", "\x80", 0, false},
      {"highest continuation byte", "\xBF", 0, false},
      {"U+0080", "\xC2\x80", 2, true},
      {"U+07FF", "\xDF\xBF", 2, true},
      {"overlong two bytes (C0)", "\xC0\x80", 0, false},
      {"overlong two bytes (C1)", "\xC1\xBF", 0, false},
      {"U+0800", "\xE0\xA0\x80", 3, true},
      {"overlong three bytes", "\xE0\x9F\xBF", 0, false},
      {"U+D7FF", "\xED\x9F\xBF", 3, true},
      {"high surrogate U+D800", "\xED\xA0\x80", 0, false},
      {"low surrogate U+DFFF", "\xED\xBF\xBF", 0, false},
      {"U+E000", "\xEE\x80\x80", 3, true},
      {"U+FFFF", "\xEF\xBF\xBF", 3, true},
      {"U+10000", "\xF0\x90\x80\x80", 4, true},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, false},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", 4, true},
      {"U+110000", "\xF4\x90\x80\x80", 0, false},
      {"F5 lead", "\xF5\x80\x80\x80", 0, false},
      {"FF", "\xFF", 0, false},
      {"two bytes cut short", "\xC3", 0, false},
      {"three bytes cut short", "\xE2\x82", 0, false},
      {"four bytes cut short", "\xF0\x9F\x98", 0, false},
      {"ASCII where a continuation belongs", "\xC3\x41", 0, false},
      {"bad third byte", "\xE2\x82\x41", 0, false},
      {"bad fourth byte", "\xF0\x9F\x98\xC0", 0, false},
      {"mixed well-formed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 1, true},
      {"well-formed then cut short", "\xC3\xA9\xC3", 2, false},
      {"ASCII then a continuation byte", "ab\x80", 1, false},
  };
  for (const auto& row : rows) {
    // utf8_sequence_length takes unsigned byte pointers to the first byte and to one past the end.
    const auto* p = reinterpret_cast<const unsigned char*>(row.input.data());
    EXPECT_EQ(utf8_sequence_length(p, p + row.input.size()), row.first_length) << row.name;
    EXPECT_EQ(is_utf8(row.input), row.valid) << row.name;
  }
  // The empty string is valid; it is checked apart because a row's first_length has no meaning
  // without a first byte.
  EXPECT_TRUE(is_utf8(""));
}

TEST(Utf8, SequencesCutShortByTheEndOfTheViewAreIllFormed) {
  // Each view ends inside a sequence that the bytes after it would complete.
  const test::Row<std::string_view, std::u32string> rows[] = {
      {"two bytes", std::string_view("a\xC3\xA9").substr(0, 2), U"a\uFFFD"},
      {"three bytes", std::string_view("\xE2\x82\xAC").substr(0, 2), U"\uFFFD"},
      {"four bytes", std::string_view("\xF0\x9F\x98\x80").substr(0, 3), U"\uFFFD"},
  };
  for (const auto& row : rows) {
    const auto* p = reinterpret_cast<const unsigned char*>(row.input.data());
    // Scanning back from the last byte over anything below 0xC0 reaches the lead byte of the cut
    // sequence; in the two-byte row the view is "a" plus a lead byte, so last starts and stays at
    // index 1.
    const auto* last = p + row.input.size() - 1;
    while (last > p && *last < 0xC0) --last;  // the start of the cut sequence
    EXPECT_EQ(utf8_sequence_length(last, p + row.input.size()), 0u) << row.name;
    EXPECT_FALSE(is_utf8(row.input)) << row.name;
    // Lossy decoding turns the whole cut sequence into a single U+FFFD rather than one per byte.
    EXPECT_EQ(decode_utf8_lossy(row.input), row.expected) << row.name;
  }
}

TEST(Utf8, WritesEachCodePointInItsShortestForm) {
  const test::Row<char32_t, std::string> rows[] = {
      {"U+0000", 0x0, "\0"s},
      {"U+007F", 0x7F, "\x7F"},
      {"U+0080", 0x80, "\xC2\x80"},
      {"U+07FF", 0x7FF, "\xDF\xBF"},
      {"U+0800", 0x800, "\xE0\xA0\x80"},
      {"U+FFFF", 0xFFFF, "\xEF\xBF\xBF"},
      {"U+10000", 0x10000, "\xF0\x90\x80\x80"},
      {"U+10FFFF", 0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  std::u32string all_code_points;
  std::string all_bytes;
  for (const auto& row : rows) {
    // Five '#' bytes are one more than the longest four-byte form, so finding '#' at index n
    // proves write_utf8 wrote exactly n bytes.
    char buffer[5] = {'#', '#', '#', '#', '#'};
    const std::size_t n = write_utf8(buffer, row.input);
    EXPECT_EQ(std::string(buffer, n), row.expected) << row.name;
    EXPECT_EQ(buffer[n], '#') << row.name;
    std::string appended = "x";
    append_utf8(appended, row.input);
    EXPECT_EQ(appended, "x" + row.expected) << row.name;
    // Decoding each expected form back must give its one code point, so encoding and lossy
    // decoding agree at every length boundary.
    EXPECT_EQ(decode_utf8_lossy(row.expected), std::u32string(1, row.input)) << row.name;
    all_code_points.push_back(row.input);
    all_bytes += row.expected;
  }
  // encode_utf8 over all code points at once must equal the single forms concatenated, including
  // the embedded NUL from the first row.
  EXPECT_EQ(encode_utf8(all_code_points), all_bytes);
}

// A lead byte followed by some but not all of its continuations yields one U+FFFD for the
// truncated part. A lead whose next byte falls outside its allowed range is replaced alone, and
// each following continuation byte gets its own U+FFFD. So the cut-short three-byte row gives one
// replacement then A, while the surrogate row gives three.
TEST(Utf8, LossyDecodingReplacesEachMaximalIllFormedSubpart) {
  const test::Row<std::string, std::u32string> rows[] = {
      {"empty", "", U""},
      {"well-formed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"a\u00E9\u20AC\U0001F600"},
      {"NUL", "\0"s, std::u32string(1, U'\0')},
      {"lone continuation byte", "\x80", U"\uFFFD"},
      {"two continuation bytes", "\x80\xBF", U"\uFFFD\uFFFD"},
      {"three bytes cut short before ASCII",
       "\xE2\x82"
       "A",
       U"\uFFFDA"},
      {"four bytes cut short at the end", "\xF0\x9F\x98", U"\uFFFD"},
      {"four bytes cut short before a sequence", "\xF0\x9F\xC3\xA9", U"\uFFFD\u00E9"},
      {"overlong two bytes", "\xC0\x80", U"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"F5 lead", "\xF5\x80", U"\uFFFD\uFFFD"},
      {"bad lead before a sequence", "\xFF\xC3\xA9", U"\uFFFD\u00E9"},
      {"lead at the very end", "a\xC3", U"a\uFFFD"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(decode_utf8_lossy(row.input), row.expected) << row.name;
  }
}

}  // namespace
}  // namespace vlq
