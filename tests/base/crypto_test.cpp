/*
 * Checks the hashing, base64url and random helpers against fixed expectations. These are known
 * SHA-256 digests, exact encodings, round trips of every prefix of a 256-byte sequence, refusal of
 * every non-canonical form, and the length and alphabet of random output.
 */
#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vlq {
namespace {

TEST(Sha256Hex, KnownDigestsInLowerCase) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string("a\0b", 3)),
            "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138")
      << "embedded NUL is hashed, not a terminator";
}

// The rows cover every remainder: one leftover byte gives two characters, two give three, three
// give four, all with no padding. "\xfb\xff" gives the 6-bit values 62, 63 and 60, exercising both
// URL-safe characters '-' and '_'. Each row also checks that the secret-returning encoder yields
// the same text.
TEST(Base64Url, EncodesWithoutPaddingInTheUrlSafeAlphabet) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& [bytes, text] : rows) {
    EXPECT_EQ(base64url_encode(bytes), text);
    EXPECT_EQ(base64url_encode_secret(bytes).view(), text);
    auto decoded = base64url_decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64Url, EveryByteValueAndLengthRoundTrips) {
  std::string bytes;
  // Byte values from 255 down to 0; every prefix length from 0 to 256 then passes through each
  // remainder of the length modulo 3.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(255 - i));
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::string_view prefix(bytes.data(), n);
    auto decoded = base64url_decode(base64url_encode(prefix));
    ASSERT_TRUE(decoded) << n;
    EXPECT_EQ(*decoded, prefix);
  }
}

// Decoding is strict. A single byte encodes to two characters, and the second must have its low
// four bits zero. 'h' (33) has 0001 there, so "Zh" is refused where "Zg" (32) decodes. Length 1
// modulo 4 cannot come from any byte count.
TEST(Base64Url, RefusesAnythingButTheCanonicalForm) {
  const std::pair<const char*, std::string_view> rows[] = {
      {"padding", "Zg=="},
      {"single padding", "Zm8="},
      {"trailing newline", "Zm9v\n"},
      {"inner space", "Zm 9v"},
      {"standard alphabet plus", "+_8"},
      {"standard alphabet slash", "-/8"},
      {"length 1 modulo 4", "Zm9vY"},
      {"single character", "Z"},
      {"non-zero trailing bits after one byte", "Zh"},
      {"non-zero trailing bits after two bytes", "Zm9"},
      {"non-ASCII", "Zm\xc3\xa9"},
      {"NUL", std::string_view("Zm\0v", 4)},
  };
  for (const auto& [name, text] : rows) {
    EXPECT_FALSE(base64url_decode(text)) << name;
  }
}

TEST(Random, HexHasTwoLowerCaseDigitsPerByte) {
  auto a = random_hex(16);
  auto b = random_hex(16);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // 16 bytes give 32 hex digits. The two draws differing is a probabilistic check.
  ASSERT_EQ(a->size(), 32u);
  for (char c : a->view()) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  EXPECT_NE(a->view(), b->view());

  // A zero length is a success with an empty result, not an error.
  auto empty = random_hex(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Random, BytesHaveTheAskedLength) {
  auto bytes = random_bytes(32);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 32u);
  // Compared with 32 zero bytes, to check that the buffer was filled and not left at zero.
  EXPECT_NE(bytes->view(), std::string(32, '\0'));
}

}  // namespace
}  // namespace vlq
