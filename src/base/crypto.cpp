/*
 * Computes SHA-256 hex digests, encodes and strictly decodes unpadded base64url, and draws random
 * bytes or hex digits, all on top of OpenSSL. Both encoders size their output with
 * base64url_length and then fill it through base64url_encode_into, so the plain and secret
 * variants share one routine and never reallocate. The decoder runs the text through a bit
 * accumulator and refuses any text that the encoder would not produce. random_hex draws through
 * random_bytes and writes twice as many digits into wiping storage.
 */
#include "base/crypto.hpp"

#include "base/text.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <new>

namespace vlq {
namespace {

constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of a base64url character, or -1.
int base64url_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::size_t base64url_length(std::size_t n) {
  // Each full group of 3 bytes gives 4 characters, and a remainder of r bytes gives r + 1
  // characters: 5 bytes give 4 + 3 = 7, and 4 bytes give 4 + 2 = 6.
  return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

// Writes base64url_length(bytes.size()) characters to out.
void base64url_encode_into(std::string_view bytes, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    *out++ = kBase64Url[(v >> 18) & 63];
    *out++ = kBase64Url[(v >> 12) & 63];
    *out++ = kBase64Url[(v >> 6) & 63];
    *out++ = kBase64Url[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // The absent low bytes count as zero, so the unused bits of the last character are zero;
  // base64url_decode accepts only this form.
  unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
  if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
  *out++ = kBase64Url[(v >> 18) & 63];
  *out++ = kBase64Url[(v >> 12) & 63];
  if (rest == 2) *out++ = kBase64Url[(v >> 6) & 63];
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::bad_alloc();  // SHA-256 itself cannot fail; only its context allocation can
  }
  return hex_encode({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

std::string base64url_encode(std::string_view bytes) {
  std::string out(base64url_length(bytes.size()), '\0');
  base64url_encode_into(bytes, out.data());
  return out;
}

SecretString base64url_encode_secret(std::string_view bytes) {
  SecretString out;
  out.resize(base64url_length(bytes.size()));
  base64url_encode_into(bytes, out.data());
  return out;
}

Result<std::string> base64url_decode(std::string_view text) {
  // One trailing character carries only 6 bits, less than a byte, so no encoder output has length
  // 4k + 1 (for example 5).
  if (text.size() % 4 == 1) return Error{"base64url text has an impossible length", 0};
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  unsigned acc = 0;
  int bits = 0;
  for (char ch : text) {
    const int v = base64url_value(static_cast<unsigned char>(ch));
    if (v < 0) return Error{"base64url text holds a character outside the alphabet", 0};
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    // Each 6-bit character adds to the pending bits, and a byte is emitted once 8 are pending,
    // which keeps bits below 8; 4 characters give 3 bytes. Older bits shift off the top of acc and
    // are never read again.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The 2 or 4 bits left over must be zero, or two texts would decode alike.
  if ((acc & ((1u << bits) - 1)) != 0) return Error{"base64url text is not canonical", 0};
  return {boost::system::in_place_value, std::move(out)};
}

Result<SecretString> random_bytes(std::size_t n) {
  SecretString out;
  out.resize(n);
  std::size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int count.
    const std::size_t chunk = std::min<std::size_t>(n - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) !=
        1) {
      return Error{"the random source failed", 0};
    }
    done += chunk;
  }
  return out;
}

Result<SecretString> random_hex(std::size_t n) {
  auto bytes = random_bytes(n);
  if (!bytes) return bytes.error();
  SecretString hex;
  // Each byte becomes two digits, so the buffer holds 2n characters before hex_encode_into fills
  // it.
  hex.resize(2 * n);
  hex_encode_into(bytes->view(), hex.data());
  return hex;
}

}  // namespace vlq
