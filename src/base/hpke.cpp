/*
 * Implements HPKE base mode for one suite: X25519 key agreement, HKDF-SHA256 derivation and
 * AES-256-GCM sealing, through OpenSSL's EVP interfaces. A sender runs encap (an ephemeral public
 * key plus DH with the recipient key, then ExtractAndExpand) and passes the shared secret to
 * ContextFactory::key_schedule, which derives an AEAD key and base nonce. A recipient runs decap
 * and the same schedule, so both ends reach equal contexts. seal and open XOR the context's
 * sequence number into the base nonce and advance it on success, so messages must be opened in the
 * order they were sealed.
 */
#include "base/hpke.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <utility>

#include "base/crypto.hpp"

namespace vlq::hpke {
namespace {

constexpr std::size_t kHashSize = 32;     // Nh of HKDF-SHA256, also Nsecret of the KEM
constexpr std::size_t kAeadKeySize = 32;  // Nk of AES-256-GCM
constexpr std::size_t kNonceSize = 12;    // Nn of AES-256-GCM

// suite_id of the KEM: "KEM" || I2OSP(0x0020, 2); of the key schedule:
// "HPKE" || kem_id || kdf_id || aead_id.
constexpr std::string_view kKemSuiteId("KEM\x00\x20", 5);
constexpr std::string_view kHpkeSuiteId("HPKE\x00\x20\x00\x01\x00\x02", 10);

// Deleters so that each OpenSSL object below is freed on every return path, including the early
// failure returns.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const noexcept { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const noexcept { EVP_KDF_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// OpenSSL leaves the reasons of a failure in a per-thread queue; libcurl
// reads that queue after TLS failures on the same thread, so it must not
// find ours there.
Error failure(const char* message) {
  ERR_clear_error();
  return Error{message, 0};
}

// Reinterprets the bytes unchanged as unsigned char, the type OpenSSL's raw key and cipher calls
// take; the SecretString overload gives writable access for output buffers.
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(SecretString& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

// A secret buffer of n zero bytes, made with resize, so that OpenSSL writes its output straight
// into wiping storage.
SecretString zeroed(std::size_t n) {
  SecretString s;
  s.resize(n);
  return s;
}

// ---- HKDF-SHA256 ----------------------------------------------------------

Result<SecretString> hkdf(int mode, std::string_view key, std::string_view salt,
                          std::string_view info, std::size_t length) {
  const std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return failure("HKDF is unavailable");
  const std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return failure("HKDF is unavailable");
  // A mutable array because OSSL_PARAM_construct_utf8_string takes a non-const pointer; a size of
  // 0 makes OpenSSL take the length from the terminating null.
  char digest[] = "SHA256";
  // The fourth slot is filled below with either the salt or the info, and the fifth end marker
  // keeps the array terminated; extract mode never receives info and expand mode never receives a
  // salt.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()),
                                        key.size()),
      OSSL_PARAM_construct_end(),
      OSSL_PARAM_construct_end(),
  };
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
    params[3] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                  const_cast<char*>(salt.data()), salt.size());
  } else {
    params[3] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                  const_cast<char*>(info.data()), info.size());
  }
  SecretString out = zeroed(length);
  // labeled_extract asks for kHashSize, the size of an extracted key; labeled_expand asks for the
  // caller's length.
  if (EVP_KDF_derive(ctx.get(), bytes(out), out.size(), params) != 1) {
    return failure("HKDF failed");
  }
  return out;
}

// Extract with an empty salt means a salt of Nh zero bytes (RFC 5869), which
// is what is passed, so OpenSSL never sees an empty salt.
Result<SecretString> labeled_extract(std::string_view salt, std::string_view suite_id,
                                     std::string_view label, std::string_view ikm) {
  static constexpr std::array<char, kHashSize> kZeroSalt{};
  // labeled_ikm is "HPKE-v1" || suite_id || label || ikm, kept in wiping storage because ikm can
  // be a DH secret; the 7 reserved bytes cover "HPKE-v1".
  SecretString labeled_ikm;
  labeled_ikm.reserve(7 + suite_id.size() + label.size() + ikm.size());
  labeled_ikm.append("HPKE-v1");
  labeled_ikm.append(suite_id);
  labeled_ikm.append(label);
  labeled_ikm.append(ikm);
  if (salt.empty()) salt = std::string_view(kZeroSalt.data(), kZeroSalt.size());
  return hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, labeled_ikm.view(), salt, {}, kHashSize);
}

Result<SecretString> labeled_expand(const SecretString& prk, std::string_view suite_id,
                                    std::string_view label, std::string_view info,
                                    std::size_t length) {
  std::string labeled_info;
  // The output length comes first as two big-endian bytes: 32 gives 0x00 0x20 and 12 gives 0x00
  // 0x0C; then "HPKE-v1" || suite_id || label || info.
  labeled_info.push_back(static_cast<char>(length >> 8));
  labeled_info.push_back(static_cast<char>(length & 0xFF));
  labeled_info += "HPKE-v1";
  labeled_info += suite_id;
  labeled_info += label;
  labeled_info += info;
  return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk.view(), {}, labeled_info, length);
}

// ---- X25519 ---------------------------------------------------------------

Result<Pkey> private_key_object(std::string_view private_key) {
  // Checking the size here means that dh and public_key_of both refuse a private key of the wrong
  // size before OpenSSL sees it.
  if (private_key.size() != kKeySize) return failure("X25519 private key must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(private_key),
                                        private_key.size()));
  if (!key) return failure("X25519 private key refused");
  return key;
}

Result<std::string> public_key_of(std::string_view private_key) {
  auto key = private_key_object(private_key);
  if (!key) return key.error();
  std::string public_key(kKeySize, '\0');
  // length goes in as the buffer size and comes back as the number of bytes written; anything but
  // 32 counts as failure.
  std::size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(public_key.data()),
                                  &length) != 1 ||
      length != kKeySize) {
    return failure("X25519 public key unavailable");
  }
  return {boost::system::in_place_value, std::move(public_key)};
}

// DH(sk, pk), refusing the all-zero result that a public key of small order
// gives (RFC 9180 section 7.1.4): such a "secret" is known to everyone.
Result<SecretString> dh(std::string_view private_key, std::string_view public_key) {
  if (public_key.size() != kKeySize) return failure("X25519 public key must be 32 bytes");
  auto own = private_key_object(private_key);
  if (!own) return own.error();
  const Pkey peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(public_key), public_key.size()));
  if (!peer) return failure("X25519 public key refused");
  const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own->get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return failure("X25519 key agreement refused");
  }
  // The output buffer is secret storage before OpenSSL writes into it, so the DH result is never
  // held in plain memory here.
  SecretString shared = zeroed(kKeySize);
  std::size_t length = shared.size();
  // OpenSSL itself fails the derivation on an all-zero result; the check
  // below holds whichever way it goes.
  if (EVP_PKEY_derive(ctx.get(), bytes(shared), &length) != 1 || length != kKeySize) {
    return failure("X25519 key agreement failed");
  }
  static constexpr std::array<char, kKeySize> kZero{};
  // equals compares in constant time, so the check does not reveal how many leading bytes of the
  // result are zero.
  if (shared.equals(std::string_view(kZero.data(), kZero.size()))) {
    return failure("X25519 shared secret is all zero");
  }
  return shared;
}

// ExtractAndExpand of the KEM.
Result<SecretString> extract_and_expand(const SecretString& dh_secret, std::string_view enc,
                                        std::string_view recipient_public_key) {
  // The empty salt becomes 32 zero bytes in labeled_extract; the KEM suite id keeps these
  // derivations apart from the key schedule's, which use the HPKE suite id.
  auto eae_prk = labeled_extract({}, kKemSuiteId, "eae_prk", dh_secret.view());
  if (!eae_prk) return eae_prk.error();
  std::string kem_context;
  // kem_context is enc || recipient public key, 64 bytes for two keys; encap and decap build it in
  // the same order, so both sides derive the same shared secret.
  kem_context.reserve(2 * kKeySize);
  kem_context += enc;
  kem_context += recipient_public_key;
  return labeled_expand(*eae_prk, kKemSuiteId, "shared_secret", kem_context, kHashSize);
}

// ---- AES-256-GCM ----------------------------------------------------------

// The nonce of message `sequence`: base_nonce XOR I2OSP(sequence, Nn).
std::array<unsigned char, kNonceSize> message_nonce(const SecretString& base_nonce,
                                                    std::uint64_t sequence) {
  // The sequence fills the low 8 of the 12 bytes, big-endian, so the first 4 bytes always equal
  // base_nonce's. Sequence 1 changes only byte 11 (XOR 0x01); sequence 256 flips the lowest bit of
  // byte 10.
  std::array<unsigned char, kNonceSize> nonce{};
  for (std::size_t i = 0; i < kNonceSize; ++i)
    nonce[i] = static_cast<unsigned char>(base_nonce.data()[i]);
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[kNonceSize - 1 - i] ^= static_cast<unsigned char>(sequence >> (8 * i));
  }
  return nonce;
}

Result<std::string> aead_seal(const SecretString& key,
                              const std::array<unsigned char, kNonceSize>& nonce,
                              std::string_view aad, std::string_view plaintext) {
  // OpenSSL's update calls take int lengths, and the output holds the plaintext plus the 16-byte
  // tag, so the plaintext limit leaves room for the tag.
  if (aad.size() > INT_MAX || plaintext.size() > INT_MAX - kTagSize) {
    return failure("AES-GCM input too long");
  }
  const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // Output layout: ciphertext as long as the plaintext, followed by the tag that the GET_TAG
  // control writes.
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int length = 0;
  // The additional data goes in as an update with a null output; an empty aad or an empty
  // plaintext skips its update.
  if (!ctx ||
      EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), bytes(key.view()), nonce.data(), nullptr) !=
          1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytes(aad),
                                         static_cast<int>(aad.size())) != 1) ||
      (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), dst, &length, bytes(plaintext),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), dst + plaintext.size(), &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                          dst + plaintext.size()) != 1) {
    return failure("AES-GCM sealing failed");
  }
  return {boost::system::in_place_value, std::move(out)};
}

Result<SecretString> aead_open(const SecretString& key,
                               const std::array<unsigned char, kNonceSize>& nonce,
                               std::string_view aad, std::string_view ciphertext) {
  // The last 16 bytes are the tag; a ciphertext of exactly 16 bytes has an empty body and opens to
  // an empty plaintext.
  if (ciphertext.size() < kTagSize) return failure("ciphertext shorter than its tag");
  if (aad.size() > INT_MAX || ciphertext.size() > INT_MAX) return failure("AES-GCM input too long");
  const std::size_t body = ciphertext.size() - kTagSize;
  std::array<unsigned char, kTagSize> tag{};
  std::copy_n(bytes(ciphertext) + body, kTagSize, tag.begin());
  const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  SecretString out = zeroed(body);
  int length = 0;
  // Without a body there is no output buffer: an update with a null output
  // would count as additional data, so it is left out.
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), bytes(key.view()), nonce.data(), nullptr) !=
          1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytes(aad),
                                         static_cast<int>(aad.size())) != 1) ||
      (body != 0 && EVP_DecryptUpdate(ctx.get(), bytes(out), &length, bytes(ciphertext),
                                      static_cast<int>(body)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes(out) + body, &length) != 1) {
    // EVP_DecryptFinal_ex checks the tag after the body has been decrypted into out, so a wrong
    // key, nonce or aad and altered bytes all end here alike.
    return failure("ciphertext does not authenticate");  // `out` is wiped on release
  }
  return out;
}

}  // namespace

namespace detail {

// As the friend of both context classes, ContextFactory is the only code here that can construct
// them, so every context comes out of a finished key schedule.
struct ContextFactory {
  // KeySchedule for mode_base: no PSK, so psk and psk_id are empty.
  template <class C>
  static Result<C> key_schedule(const SecretString& shared_secret, std::string_view info) {
    // With no PSK the psk_id is empty, so psk_id_hash depends only on the suite; it is still
    // derived on every call.
    auto psk_id_hash = labeled_extract({}, kHpkeSuiteId, "psk_id_hash", {});
    if (!psk_id_hash) return psk_id_hash.error();
    auto info_hash = labeled_extract({}, kHpkeSuiteId, "info_hash", info);
    if (!info_hash) return info_hash.error();
    std::string context;
    // The context is mode (one byte, 0 for base) || psk_id_hash || info_hash, 1 + 32 + 32 = 65
    // bytes, and both key and base_nonce are expanded from it.
    context.push_back('\0');  // mode_base
    context += psk_id_hash->view();
    context += info_hash->view();
    // The shared secret is the salt and the empty psk is the ikm, the reverse of the other callers
    // of labeled_extract, which pass an empty salt.
    auto secret = labeled_extract(shared_secret.view(), kHpkeSuiteId, "secret", {});
    if (!secret) return secret.error();
    auto key = labeled_expand(*secret, kHpkeSuiteId, "key", context, kAeadKeySize);
    if (!key) return key.error();
    auto base_nonce = labeled_expand(*secret, kHpkeSuiteId, "base_nonce", context, kNonceSize);
    if (!base_nonce) return base_nonce.error();
    return C(std::move(*key), std::move(*base_nonce));
  }
};

}  // namespace detail

Result<KeyPair> key_pair_from_private(std::string_view private_key) {
  auto public_key = public_key_of(private_key);
  if (!public_key) return public_key.error();
  // The private key is copied into a new SecretString; the derived public key is not secret and
  // stays a plain string.
  return KeyPair{SecretString(private_key), std::move(*public_key)};
}

Result<KeyPair> generate_key_pair() {
  auto private_key = random_bytes(kKeySize);
  if (!private_key) return private_key.error();
  return key_pair_from_private(private_key->view());
}

Result<KeyPair> derive_key_pair(std::string_view ikm) {
  // For X25519 any 32 bytes are a private key, so no retry loop is needed.
  auto dkp_prk = labeled_extract({}, kKemSuiteId, "dkp_prk", ikm);
  if (!dkp_prk) return dkp_prk.error();
  // The expanded 32 bytes are the private key directly, with an empty info after the label.
  auto private_key = labeled_expand(*dkp_prk, kKemSuiteId, "sk", {}, kKeySize);
  if (!private_key) return private_key.error();
  return key_pair_from_private(private_key->view());
}

Result<Encapsulation> encap(std::string_view recipient_public_key,
                            const SecretString& ephemeral_private_key) {
  auto enc = public_key_of(ephemeral_private_key.view());
  if (!enc) return enc.error();
  auto dh_secret = dh(ephemeral_private_key.view(), recipient_public_key);
  if (!dh_secret) return dh_secret.error();
  auto shared_secret = extract_and_expand(*dh_secret, *enc, recipient_public_key);
  if (!shared_secret) return shared_secret.error();
  return Encapsulation{std::move(*shared_secret), std::move(*enc)};
}

Result<SecretString> decap(std::string_view enc, const SecretString& recipient_private_key) {
  // DH runs first, so an enc of the wrong size or of small order is refused before anything else;
  // the recipient public key for kem_context is recomputed from the private key.
  auto dh_secret = dh(recipient_private_key.view(), enc);
  if (!dh_secret) return dh_secret.error();
  auto recipient_public_key = public_key_of(recipient_private_key.view());
  if (!recipient_public_key) return recipient_public_key.error();
  return extract_and_expand(*dh_secret, enc, *recipient_public_key);
}

Result<std::string> SenderContext::seal(std::string_view aad, std::string_view plaintext) {
  // UINT64_MAX is never used as a sequence number, so at most 2^64 - 1 messages are sealed; the
  // check comes before the nonce is built.
  if (sequence_ == UINT64_MAX) return failure("HPKE message limit reached");
  auto nonce = message_nonce(base_nonce_, sequence_);
  auto sealed = aead_seal(key_, nonce, aad, plaintext);
  secure_wipe(nonce.data(), nonce.size());
  // The sequence advances only on success, so a failed seal leaves the number for the next call
  // unchanged.
  if (sealed) ++sequence_;
  return sealed;
}

Result<SecretString> RecipientContext::open(std::string_view aad, std::string_view ciphertext) {
  if (sequence_ == UINT64_MAX) return failure("HPKE message limit reached");
  auto nonce = message_nonce(base_nonce_, sequence_);
  auto opened = aead_open(key_, nonce, aad, ciphertext);
  secure_wipe(nonce.data(), nonce.size());
  // A ciphertext that fails to open does not use up a sequence number, so the next genuine message
  // still opens under the number it expects.
  if (opened) ++sequence_;
  return opened;
}

Result<Sender> setup_base_s(std::string_view recipient_public_key, std::string_view info,
                            const SecretString& ephemeral_private_key) {
  auto encapsulation = encap(recipient_public_key, ephemeral_private_key);
  if (!encapsulation) return encapsulation.error();
  auto context =
      detail::ContextFactory::key_schedule<SenderContext>(encapsulation->shared_secret, info);
  if (!context) return context.error();
  // Only enc is moved out; the shared secret stays in encapsulation and is wiped when it goes out
  // of scope.
  return Sender{std::move(encapsulation->enc), std::move(*context)};
}

Result<Sender> setup_base_s(std::string_view recipient_public_key, std::string_view info) {
  auto ephemeral = generate_key_pair();
  if (!ephemeral) return ephemeral.error();
  // The ephemeral pair lives only for this call, and its private key is wiped on return.
  return setup_base_s(recipient_public_key, info, ephemeral->private_key);
}

Result<RecipientContext> setup_base_r(std::string_view enc,
                                      const SecretString& recipient_private_key,
                                      std::string_view info) {
  auto shared_secret = decap(enc, recipient_private_key);
  if (!shared_secret) return shared_secret.error();
  return detail::ContextFactory::key_schedule<RecipientContext>(*shared_secret, info);
}

Result<Sealed> seal_base(std::string_view recipient_public_key, std::string_view info,
                         std::string_view aad, std::string_view plaintext) {
  auto sender = setup_base_s(recipient_public_key, info);
  if (!sender) return sender.error();
  // The sender context serves this one message and is dropped afterwards, so its key and base
  // nonce are wiped and only enc and the ciphertext leave.
  auto ciphertext = sender->context.seal(aad, plaintext);
  if (!ciphertext) return ciphertext.error();
  return Sealed{std::move(sender->enc), std::move(*ciphertext)};
}

Result<SecretString> open_base(std::string_view enc, const SecretString& recipient_private_key,
                               std::string_view info, std::string_view aad,
                               std::string_view ciphertext) {
  auto context = setup_base_r(enc, recipient_private_key, info);
  if (!context) return context.error();
  return context->open(aad, ciphertext);
}

}  // namespace vlq::hpke
