#include "base/utf8_validate.hpp"

#include "base/text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vlq {
namespace {

using utf8_detail::is_utf8_portable;
using utf8_detail::is_utf8_wide;

// The bytes at `offset` in an ASCII text of `size` bytes (the bytes may
// run past the end of the text, which then cuts them short).
std::string framed(const std::string& bytes, std::size_t offset, std::size_t size) {
  std::string text(size, 'a');
  text.replace(offset, std::min(bytes.size(), size - offset), bytes);
  return text;
}

// Where a sequence is placed: inside the first 32-byte block, across the
// border of two blocks, and at the very end of the text.
struct Place {
  const char* name;
  std::size_t offset;
  std::size_t size;
};
constexpr Place kPlaces[] = {
    {"inside a block", 5, 70}, {"across blocks", 30, 70}, {"at the end", 66, 70}};

void expect_same(const std::string& bytes) {
  for (const Place& place : kPlaces) {
    const std::string text = framed(bytes, place.offset, place.size);
    const bool expected = is_utf8_portable(text);
    if (is_utf8_wide(text) != expected) {
      std::string hex;
      for (unsigned char c : bytes)
        hex += "0123456789ABCDEF"[c >> 4], hex += "0123456789ABCDEF"[c & 15], hex += ' ';
      ADD_FAILURE() << hex << place.name << ": portable " << expected;
    }
  }
}

// Every byte pair, and every byte triple that starts with a lead byte,
// judged the same way by both; all four-byte leads with every second
// byte and the interesting third and fourth bytes.
TEST(Utf8Validate, WideAndPortableAgreeOnEveryShortSequence) {
  if (!utf8_detail::wide_available()) GTEST_SKIP() << "no AVX2 on this processor";
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      expect_same({static_cast<char>(a), static_cast<char>(b)});
    }
  }
  for (int a = 0xC0; a < 256; ++a) {
    for (int b = 0x80; b < 0xC0; ++b) {
      for (int c = 0; c < 256; ++c) {
        expect_same({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
      }
    }
  }
  const int tails[] = {0x41, 0x80, 0x8F, 0x90, 0xBF, 0xC2, 0xF0};
  for (int a = 0xF0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int c : tails) {
        for (int d : tails) {
          expect_same({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                       static_cast<char>(d)});
        }
      }
    }
  }
}

// Texts of every length up to a few blocks, made of well-formed sequences
// with now and then a byte out of place, judged the same way by both and
// by is_utf8.
TEST(Utf8Validate, WideAndPortableAgreeOnMixedTexts) {
  if (!utf8_detail::wide_available()) GTEST_SKIP() << "no AVX2 on this processor";
  const std::vector<std::string> pieces = {"a",
                                           "~",
                                           "\xC3\xA9",
                                           "\xE2\x82\xAC",
                                           "\xF0\x9F\x98\x80",
                                           "\xF4\x8F\xBF\xBF",
                                           "\xED\x9F\xBF",
                                           "\xEE\x80\x80"};
  std::mt19937 rng(7);
  int valid = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const std::size_t length = rng() % 200;
    while (text.size() < length) text += pieces[rng() % pieces.size()];
    if (round % 2 == 1 && !text.empty()) text[rng() % text.size()] = static_cast<char>(rng() % 256);
    const bool expected = is_utf8_portable(text);
    valid += expected;
    ASSERT_EQ(is_utf8_wide(text), expected) << "round " << round << ", " << text.size() << " bytes";
    ASSERT_EQ(is_utf8(text), expected) << "round " << round;
  }
  // Both outcomes were seen often.
  EXPECT_GT(valid, 10000);
  EXPECT_LT(valid, 19000);
}

}  // namespace
}  // namespace vlq
