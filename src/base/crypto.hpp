#pragma once
// Hashing, encodings and random bytes on OpenSSL.
//
// SHA-256 and the encoders cannot fail (an allocation failure throws
// std::bad_alloc). Drawing random bytes can fail when the generator cannot
// be seeded; that is a value, and the operation that needed them must stop.
// Everything here is pure apart from the random source, and thread-safe.

#include "base/result.hpp"
#include "base/secret_string.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vlq {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// Base64 in the URL-safe alphabet (A-Z a-z 0-9 - _) without padding.
std::string base64url_encode(std::string_view bytes);
// The same into wiping storage, for secret bytes (the setup token).
SecretString base64url_encode_secret(std::string_view bytes);

// Decodes canonical unpadded base64url only: any character outside the
// alphabet ("=", "+", "/", whitespace included), a length of 1 modulo 4,
// or non-zero bits left over in the last character is refused. So a text
// that decodes is exactly base64url_encode of what it decodes to.
Result<std::string> base64url_decode(std::string_view text);

// n bytes from the cryptographically secure generator, which OpenSSL seeds
// from the operating system's random source.
Result<SecretString> random_bytes(std::size_t n);

// n random bytes as 2n lower-case hexadecimal digits, high nibble first.
// Held as a secret because some callers make secrets of it; others copy it.
Result<SecretString> random_hex(std::size_t n);

}  // namespace vlq
