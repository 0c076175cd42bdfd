/*
 * Checks the SecretString helpers from outside. Compile-time assertions pin the type as movable
 * but not copyable, and a table of pairs runs through both the free constant_time_equal and the
 * member equals. The remaining tests cover growth and shrinking across many appends, move and
 * clone semantics, and that secure_wipe zeroes exactly the range it is given.
 */
#include "base/secret_string.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace vlq {
namespace {

// With copying refused at compile time, a secret can only change owner by move or be duplicated
// explicitly through clone.
static_assert(!std::is_copy_constructible_v<SecretString>);
static_assert(!std::is_copy_assignable_v<SecretString>);
static_assert(std::is_nothrow_move_constructible_v<SecretString>);

TEST(ConstantTimeEqual, ComparesLengthsThenEveryByte) {
  struct Row {
    std::string a;
    std::string b;
    bool equal;
  };
  // The last row builds its strings with an explicit length of 3, so the comparison must read past
  // the embedded NUL to reach the differing third byte.
  const Row rows[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"xbc", "abc", false},
      {"abc", "abcd", false},
      {"abc", "", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(constant_time_equal(row.a, row.b), row.equal) << row.a << " / " << row.b;
    EXPECT_EQ(SecretString(row.a).equals(row.b), row.equal);
  }
}

TEST(SecretString, GrowsShrinksAndClears) {
  SecretString s("abc");
  for (int i = 0; i < 1000; ++i) s.push_back('x');  // several reallocations
  s.append("yz");
  EXPECT_EQ(s.size(), 1005u);
  EXPECT_EQ(s.view().substr(0, 4), "abcx");
  EXPECT_EQ(s.view().substr(1003), "yz");
  s.resize(2);
  EXPECT_EQ(s.view(), "ab");
  s.clear();
  EXPECT_TRUE(s.empty());
}

TEST(SecretString, MovesTransferTheValueAndCloneCopiesIt) {
  SecretString a("token");
  SecretString b = std::move(a);
  EXPECT_EQ(b.view(), "token");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  SecretString c = b.clone();
  EXPECT_TRUE(c == b);
  // Assigning a fresh value to the clone must leave the original untouched, showing clone gives c
  // storage of its own.
  c = SecretString("other");
  EXPECT_EQ(c.view(), "other");
  EXPECT_EQ(b.view(), "token");
}

TEST(SecureWipe, ZeroesTheWholeRange) {
  char buf[16];
  for (char& c : buf) c = 'k';
  // Wipes bytes 4 through 11 of 16; the 'k' bytes kept on either side show the wipe neither starts
  // early nor runs past its length.
  secure_wipe(buf + 4, 8);
  EXPECT_EQ(std::string(buf, 4), "kkkk");
  EXPECT_EQ(std::string(buf + 4, 8), std::string(8, '\0'));
  EXPECT_EQ(std::string(buf + 12, 4), "kkkk");
}

}  // namespace
}  // namespace vlq
