/*
 * Checks the byte classes and string predicates of the HTTP field syntax: which characters may
 * form a token, which may appear in a field value, and a stricter text value that refuses bytes
 * above 0x7F. Each test walks named rows and streams the row's name into any failure message.
 */
#include "http/syntax.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/table_row.hpp"

namespace vlq::http {
namespace {

using namespace std::string_literals;

// Each range edge is paired with its outside neighbour, e.g. '/' is 0x2F just below '0'. Backquote
// lies between the upper- and lower-case ranges yet is itself a token symbol.
TEST(Syntax, TokenCharactersAreLettersDigitsAndFifteenSymbols) {
  const test::Row<char, bool> rows[] = {
      {"0", '0', true},
      {"9", '9', true},
      {"A", 'A', true},
      {"Z", 'Z', true},
      {"a", 'a', true},
      {"z", 'z', true},
      {"/ before 0", '/', false},
      {": after 9", ':', false},
      {"@ before A", '@', false},
      {"[ after Z", '[', false},
      {"` (a symbol)", '`', true},
      {"{ after z", '{', false},
      {"NUL", '\0', false},
      {"tab", '\t', false},
      {"space", ' ', false},
      {"DEL", '\x7F', false},
      {"0x80", '\x80', false},
      {"0xFF", '\xFF', false},
      // 'A' with the high bit set: a check that drops that bit lets it in.
      {"0xC1", '\xC1', false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_tchar(row.input), row.expected) << row.name;

  // These are the fifteen non-alphanumeric characters the test name refers to, and each must be
  // accepted alone.
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) {
    EXPECT_TRUE(is_tchar(c)) << "symbol " << c;
  }
  // Each delimiter of the field syntax, and the blanks, end a token.
  for (char c : std::string_view("\"(),/:;<=>?@[\\]{} \t")) {
    EXPECT_FALSE(is_tchar(c)) << "separator " << c;
    // Placing the separator between two valid letters shows that one bad byte in the middle
    // rejects the whole token.
    EXPECT_FALSE(is_token("a"s + c + "b")) << "separator " << c;
  }
}

TEST(Syntax, TokensAreOneOrMoreTokenCharacters) {
  // The s suffix keeps the NUL inside the string; a plain literal would stop at it and leave "a",
  // which is a valid token.
  const test::Row<std::string, bool> rows[] = {
      {"empty", "", false},
      {"method", "GET", true},
      {"header name", "X-Api-Key", true},
      {"every symbol", "!#$%&'*+-.^_`|~", true},
      {"one character", "x", true},
      {"trailing space", "host ", false},
      {"colon", "host:", false},
      {"NUL inside", "a\0b"s, false},
      {"DEL at the end", "abc\x7F", false},
      {"non-ASCII", "caf\xC3\xA9", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_token(row.input), row.expected) << row.name;
}

// Only the controls 0x00-0x1F other than tab, and DEL, are refused; every byte from 0x80 to 0xFF
// counts as obs-text.
TEST(Syntax, FieldValueBytesAreAnythingButControlsOtherThanTabAndDel) {
  const test::Row<char, bool> rows[] = {
      {"NUL", '\0', false},   {"backspace", '\b', false},
      {"tab", '\t', true},    {"LF", '\n', false},
      {"CR", '\r', false},    {"0x1F", '\x1F', false},
      {"space", ' ', true},   {"tilde", '~', true},
      {"DEL", '\x7F', false}, {"obs-text 0x80", '\x80', true},
      {"0xFF", '\xFF', true},
  };
  for (const auto& row : rows) EXPECT_EQ(is_field_value_char(row.input), row.expected) << row.name;
}

TEST(Syntax, FieldValuesAllowObsTextButTextValuesOnlyVisibleAsciiAndTab) {
  // Both expectations sit in one row so each input meets both predicates. The two columns differ
  // only on inputs holding a byte of 0x80 or above.
  struct Row {
    const char* name;
    std::string input;
    bool field_value;
    bool text_value;
  } rows[] = {
      {"empty", "", true, true},
      {"plain", "abc 123", true, true},
      {"tilde and space", " ~", true, true},
      {"tab", "a\tb", true, true},
      {"NUL", "a\0b"s, false, false},
      {"CR LF", "a\r\nb", false, false},
      {"LF at the end", "a\n", false, false},
      {"other control", "a\x01", false, false},
      {"unit separator", "\x1F", false, false},
      {"DEL", "a\x7F", false, false},
      {"obs-text", "\x80", true, false},
      {"UTF-8", "caf\xC3\xA9", true, false},
      {"highest byte", "\xFF", true, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_field_value(row.input), row.field_value) << row.name;
    EXPECT_EQ(is_text_value(row.input), row.text_value) << row.name;
  }
}

}  // namespace
}  // namespace vlq::http
