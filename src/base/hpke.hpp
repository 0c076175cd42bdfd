#pragma once
// HPKE (RFC 9180) in base mode for one suite: DHKEM(X25519, HKDF-SHA256),
// HKDF-SHA256 and AES-256-GCM (KEM 0x0020, KDF 0x0001, AEAD 0x0002).
//
// Keys are raw 32-byte X25519 strings; a ciphertext is the AES-GCM output
// with its 16-byte tag appended. Private keys, shared secrets and the key
// schedule live in wiping storage, as does every plaintext that open()
// returns. Every failure is a value with an internal message that callers
// replace with their own: a key that is not 32 bytes, a recipient key of
// small order (the X25519 result would be all zero bytes), a ciphertext
// that does not authenticate, or a failing random source. The functions are
// thread-safe; a context is not, and is used by one task at a time.

#include "base/result.hpp"
#include "base/secret_string.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vlq::hpke {

inline constexpr std::size_t kKeySize = 32;  // private key, public key and enc
inline constexpr std::size_t kTagSize = 16;

struct KeyPair {
  SecretString private_key;
  std::string public_key;
};

// A fresh pair from 32 bytes of the random source.
Result<KeyPair> generate_key_pair();
// The KEM's DeriveKeyPair: the same ikm always gives the same pair.
Result<KeyPair> derive_key_pair(std::string_view ikm);
// The pair of a raw private key.
Result<KeyPair> key_pair_from_private(std::string_view private_key);

// The KEM on its own: Encap with a given ephemeral private key, and Decap.
struct Encapsulation {
  SecretString shared_secret;
  std::string enc;
};
Result<Encapsulation> encap(std::string_view recipient_public_key,
                            const SecretString& ephemeral_private_key);
Result<SecretString> decap(std::string_view enc, const SecretString& recipient_private_key);

namespace detail {
struct ContextFactory;
}

// The key schedule's AEAD key and base nonce with the sequence number of
// the next message. key() and base_nonce() are there for checks against
// published test vectors.
class Context {
 public:
  const SecretString& key() const noexcept { return key_; }
  const SecretString& base_nonce() const noexcept { return base_nonce_; }
  std::uint64_t sequence() const noexcept { return sequence_; }

 protected:
  Context(SecretString key, SecretString base_nonce) noexcept
      : key_(std::move(key)), base_nonce_(std::move(base_nonce)) {}

  SecretString key_;
  SecretString base_nonce_;
  std::uint64_t sequence_ = 0;
};

class SenderContext : public Context {
 public:
  // Seals under the next sequence number, which then advances.
  Result<std::string> seal(std::string_view aad, std::string_view plaintext);

 private:
  friend struct detail::ContextFactory;
  using Context::Context;
};

class RecipientContext : public Context {
 public:
  // Opens under the next sequence number, which advances only on success.
  Result<SecretString> open(std::string_view aad, std::string_view ciphertext);

 private:
  friend struct detail::ContextFactory;
  using Context::Context;
};

struct Sender {
  std::string enc;
  SenderContext context;
};

// SetupBaseS with a fresh ephemeral key pair.
Result<Sender> setup_base_s(std::string_view recipient_public_key, std::string_view info);
// SetupBaseS with a given ephemeral private key (for test vectors; a real
// sender must never reuse one).
Result<Sender> setup_base_s(std::string_view recipient_public_key, std::string_view info,
                            const SecretString& ephemeral_private_key);
// SetupBaseR.
Result<RecipientContext> setup_base_r(std::string_view enc,
                                      const SecretString& recipient_private_key,
                                      std::string_view info);

// Single-shot SealBase and OpenBase: one message, sequence number 0.
struct Sealed {
  std::string enc;
  std::string ciphertext;
};
Result<Sealed> seal_base(std::string_view recipient_public_key, std::string_view info,
                         std::string_view aad, std::string_view plaintext);
Result<SecretString> open_base(std::string_view enc, const SecretString& recipient_private_key,
                               std::string_view info, std::string_view aad,
                               std::string_view ciphertext);

}  // namespace vlq::hpke
