/*
 * Checks the HPKE module against a JSON test vector read from the test data directory. It covers
 * deterministic key derivation, encapsulation, the key schedule, and 257 seals and opens in
 * sequence. Further tests check that tampered messages are refused without advancing the
 * recipient, that single-shot sealing round trips with a fresh ephemeral key, and that small-order
 * or wrong-length keys are refused. HpkeVector fetches vector fields by name as lower-case hex,
 * and the tests compare them with to_hex of the computed bytes.
 */
#include "base/hpke.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <span>
#include <sstream>
#include <string>

#include "records/json_read.hpp"

namespace vlq::hpke {
namespace {

// Expects lower-case hex digits in pairs, and drops a trailing odd digit. "0a" becomes the byte
// 0x0a (nibbles 0 and 10).
std::string from_hex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// Lower-case output, so results compare directly with the vector's hex strings.
std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// The published vector for this suite, read once.
const JsonValue& vector_json() {
  // A function-local static, so the file is parsed only once across all tests. If the file is
  // unreadable or not an object, the result is an empty JsonValue, which SetUp turns into a single
  // clear failure for each test.
  static const JsonValue data = [] {
    std::ifstream file(VLQ_TESTDATA_DIR "/hpke-x25519-sha256-aes256gcm.json", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    auto parsed = parse_json_value(text.str());
    if (!parsed || !parsed->is_object()) return JsonValue();
    return std::move(*parsed);
  }();
  return data;
}

class HpkeVector : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vector_json().is_object()) << "cannot read the HPKE vector"; }

  static std::string bytes(std::string_view key) { return from_hex(hex(key)); }
  // A missing or non-string key yields an empty view, so a misspelled key fails the comparison
  // rather than crashing.
  static std::string_view hex(std::string_view key) {
    const JsonValue* v = vector_json().find(key);
    return v != nullptr && v->is_string() ? v->as_string() : std::string_view();
  }
  static std::span<const JsonValue> encryptions() {
    return vector_json().find("encryptions")->items();
  }
  static std::string field(const JsonValue& item, std::string_view key) {
    return from_hex(item.find(key)->as_string());
  }
};

TEST_F(HpkeVector, DerivesBothKeyPairsFromTheirIkm) {
  auto ephemeral = derive_key_pair(bytes("ikmE"));
  ASSERT_TRUE(ephemeral);
  EXPECT_EQ(to_hex(ephemeral->private_key.view()), hex("skEm"));
  EXPECT_EQ(to_hex(ephemeral->public_key), hex("pkEm"));

  auto recipient = derive_key_pair(bytes("ikmR"));
  ASSERT_TRUE(recipient);
  EXPECT_EQ(to_hex(recipient->private_key.view()), hex("skRm"));
  EXPECT_EQ(to_hex(recipient->public_key), hex("pkRm"));
}

// Encapsulating with the vector's fixed ephemeral private key makes enc and the shared secret
// deterministic, so both can be compared with the vector.
TEST_F(HpkeVector, EncapAndDecapAgreeOnTheSharedSecret) {
  const SecretString ephemeral(bytes("skEm"));
  auto encapsulation = encap(bytes("pkRm"), ephemeral);
  ASSERT_TRUE(encapsulation);
  EXPECT_EQ(to_hex(encapsulation->enc), hex("enc"));
  EXPECT_EQ(to_hex(encapsulation->shared_secret.view()), hex("shared_secret"));

  auto decapsulated = decap(bytes("enc"), SecretString(bytes("skRm")));
  ASSERT_TRUE(decapsulated);
  EXPECT_EQ(to_hex(decapsulated->view()), hex("shared_secret"));
}

// Sender and recipient contexts are derived independently and must agree on the key and base
// nonce. Each of the 257 messages is then sealed and opened in order, and the sender's sequence
// must equal the message's index before each seal.
TEST_F(HpkeVector, SealsAndOpensEveryEncryptionInSequence) {
  auto sender = setup_base_s(bytes("pkRm"), bytes("info"), SecretString(bytes("skEm")));
  ASSERT_TRUE(sender);
  EXPECT_EQ(to_hex(sender->enc), hex("enc"));
  EXPECT_EQ(to_hex(sender->context.key().view()), hex("key"));
  EXPECT_EQ(to_hex(sender->context.base_nonce().view()), hex("base_nonce"));

  auto recipient = setup_base_r(bytes("enc"), SecretString(bytes("skRm")), bytes("info"));
  ASSERT_TRUE(recipient);
  EXPECT_EQ(to_hex(recipient->key().view()), hex("key"));
  EXPECT_EQ(to_hex(recipient->base_nonce().view()), hex("base_nonce"));

  ASSERT_EQ(encryptions().size(), 257u);
  for (std::size_t i = 0; i < encryptions().size(); ++i) {
    const JsonValue& e = encryptions()[i];
    SCOPED_TRACE("sequence number " + std::to_string(i));
    ASSERT_EQ(sender->context.sequence(), i);
    auto ciphertext = sender->context.seal(field(e, "aad"), field(e, "pt"));
    ASSERT_TRUE(ciphertext);
    EXPECT_EQ(to_hex(*ciphertext), e.find("ct")->as_string());

    auto plaintext = recipient->open(field(e, "aad"), field(e, "ct"));
    ASSERT_TRUE(plaintext);
    EXPECT_EQ(plaintext->view(), field(e, "pt"));
  }
}

TEST_F(HpkeVector, TamperedMessagesDoNotOpenAndKeepTheSequence) {
  const JsonValue& first = encryptions()[0];
  const std::string aad = field(first, "aad");
  const std::string ct = field(first, "ct");
  std::string flipped_tag = ct;
  // Flips the low bit of the last byte, which lies in the tag. The next line flips the top bit of
  // the first ciphertext byte.
  flipped_tag.back() = static_cast<char>(flipped_tag.back() ^ 0x01);
  std::string flipped_body = ct;
  flipped_body.front() = static_cast<char>(flipped_body.front() ^ 0x80);

  const std::pair<const char*, std::pair<std::string, std::string>> rows[] = {
      {"flipped tag bit", {aad, flipped_tag}},
      {"flipped ciphertext bit", {aad, flipped_body}},
      {"other additional data", {aad + "x", ct}},
      {"truncated tag", {aad, ct.substr(0, ct.size() - 1)}},
      {"shorter than a tag", {aad, ct.substr(0, kTagSize - 1)}},
      {"next sequence number's message",
       {field(encryptions()[1], "aad"), field(encryptions()[1], "ct")}},
  };
  // A fresh recipient at sequence 0. The last row is a valid message for sequence 1, refused
  // because sequence 0's nonce differs.
  auto recipient = setup_base_r(bytes("enc"), SecretString(bytes("skRm")), bytes("info"));
  ASSERT_TRUE(recipient);
  for (const auto& [name, message] : rows) {
    EXPECT_FALSE(recipient->open(message.first, message.second)) << name;
  }
  // Every failed open leaves the sequence at 0, so the untampered first message still opens.
  EXPECT_EQ(recipient->sequence(), 0u);
  EXPECT_TRUE(recipient->open(aad, ct)) << "failed opens must not consume sequence numbers";
}

// Seals each plaintext twice, including the empty one. The ciphertext is the plaintext length plus
// the tag, enc is one key long, and the fresh ephemeral key makes both seals differ. Different
// info changes the key schedule, so the open with "other info" fails.
TEST(Hpke, SingleShotRoundTripsWithAFreshEphemeralKey) {
  auto recipient = generate_key_pair();
  ASSERT_TRUE(recipient);
  for (std::string_view plaintext : {std::string_view(), std::string_view("{\"api_key\":\"k\"}")}) {
    auto a = seal_base(recipient->public_key, "info", "aad", plaintext);
    auto b = seal_base(recipient->public_key, "info", "aad", plaintext);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->enc.size(), kKeySize);
    EXPECT_EQ(a->ciphertext.size(), plaintext.size() + kTagSize);
    EXPECT_NE(a->enc, b->enc);
    EXPECT_NE(a->ciphertext, b->ciphertext);

    auto opened = open_base(a->enc, recipient->private_key, "info", "aad", a->ciphertext);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->view(), plaintext);
    EXPECT_FALSE(open_base(a->enc, recipient->private_key, "other info", "aad", a->ciphertext));
  }
}

TEST(Hpke, RefusesSmallOrderKeysAndWrongLengths) {
  // u-coordinates of points of order 1, 4, 8 and 2: X25519 with any of them
  // gives all zero bytes.
  const char* small_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  auto recipient = generate_key_pair();
  ASSERT_TRUE(recipient);
  for (const char* key : small_order) {
    EXPECT_FALSE(seal_base(from_hex(key), "info", "aad", "secret")) << key;
    EXPECT_FALSE(setup_base_r(from_hex(key), recipient->private_key, "info")) << key;
  }
  // Public keys one byte short and one byte long are refused, as is a 31-byte private key.
  EXPECT_FALSE(seal_base(recipient->public_key.substr(1), "info", "aad", "secret"));
  EXPECT_FALSE(seal_base(recipient->public_key + "x", "info", "aad", "secret"));
  EXPECT_FALSE(key_pair_from_private(std::string(31, '\x01')));
}

}  // namespace
}  // namespace vlq::hpke
