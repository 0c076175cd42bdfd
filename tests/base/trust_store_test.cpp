/*
 * Builds throwaway self-signed Ed25519 roots with OpenSSL and checks TrustStore against them. One
 * test feeds PEM text of varied shape to TrustStore::parse and expects either a certificate count
 * or a refusal. The other installs a parsed store into two client contexts, then verifies roots
 * through a fresh X509_STORE_CTX. Every OpenSSL object is owned by a unique_ptr with its matching
 * free function, so early returns leak nothing.
 */
#include "base/trust_store.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vlq {
namespace {

using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Context = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A self-signed certificate named `name`, a root of its own.
Cert self_signed(const char* name) {
  // Ed25519 signs without a separate digest, which is why X509_sign below is given a null digest.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  Cert cert(X509_new(), &X509_free);
  // If either allocation fails, the empty certificate pointer or the unfilled certificate is
  // returned as it is.
  if (!key || !cert) return cert;
  // Version 2 is X.509 v3, as the field is stored zero-based.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from a minute ago to an hour ahead, so X509_verify_cert at the current time finds it
  // inside its validity period.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  // Setting issuer equal to subject makes the certificate its own issuer, so the verifier treats
  // it as a root once it is in the store.
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), nullptr);
  return cert;
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The data pointer refers to the BIO's buffer, which has no terminator; the string copies
  // exactly size bytes before the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Whether `ctx`'s store makes `cert` a trusted chain of its own.
bool trusts(SSL_CTX* ctx, X509* cert) {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(),
                                                                        &X509_STORE_CTX_free);
  // No untrusted intermediates are passed, so the chain is cert alone and succeeds only if the
  // store holds that certificate.
  X509_STORE_CTX_init(check.get(), SSL_CTX_get_cert_store(ctx), cert, nullptr);
  return X509_verify_cert(check.get()) == 1;
}

TEST(TrustStore, ParsesEveryCertificateOrRefuses) {
  const Cert a = self_signed("root a");
  const Cert b = self_signed("root b");
  const std::string both = pem_of(a.get()) + pem_of(b.get());
  std::string damaged = pem_of(a.get());
  // Overwrites eight base64 characters just past the BEGIN line, so the block still looks like PEM
  // but its content is corrupt.
  damaged.replace(damaged.find('\n') + 10, 8, "AAAAAAAA");
  struct Row {
    const char* name;
    std::string pem;
    std::optional<std::size_t> size;  // nothing: refused
  };
  // The duplicate row expects a count of 1. The last two rows expect refusal even though a whole
  // valid certificate comes before or after the damage.
  const std::vector<Row> rows = {
      {"two roots", both, 2},
      {"one root twice", pem_of(a.get()) + pem_of(a.get()), 1},
      {"nothing", "", std::nullopt},
      {"text without a certificate", "no roots here\n", std::nullopt},
      {"a damaged certificate", damaged + pem_of(b.get()), std::nullopt},
      {"a certificate cut short", both.substr(0, both.size() - 40), std::nullopt},
  };
  for (const Row& row : rows) {
    auto parsed = TrustStore::parse(row.pem);
    ASSERT_EQ(parsed.has_value(), row.size.has_value()) << row.name;
    if (parsed) {
      EXPECT_EQ(parsed->size(), *row.size) << row.name;
    }
  }
}

// A context given the store trusts its roots and nothing it had before,
// shares the one store with every other context, and keeps it alive by a
// reference of its own.
TEST(TrustStore, ContextsShareTheStoreAndTrustNothingElse) {
  const Cert root = self_signed("the root");
  const Cert other = self_signed("another root");
  Context first(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  Context second(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  ASSERT_TRUE(first && second);
  // The other root goes into first's original store and is shown trusted, so its later loss of
  // trust proves install replaced the store rather than adding to it.
  ASSERT_EQ(X509_STORE_add_cert(SSL_CTX_get_cert_store(first.get()), other.get()), 1);
  ASSERT_TRUE(trusts(first.get(), other.get()));
  {
    auto store = TrustStore::parse(pem_of(root.get()));
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->install(first.get()));
    EXPECT_TRUE(store->install(second.get()));
    EXPECT_EQ(store->installs(), 2u);
    // A null context is refused.
    EXPECT_FALSE(store->install(nullptr));
  }
  // Both contexts now report the same X509_STORE pointer.
  EXPECT_EQ(SSL_CTX_get_cert_store(first.get()), SSL_CTX_get_cert_store(second.get()));
  EXPECT_TRUE(trusts(first.get(), root.get()));
  EXPECT_TRUE(trusts(second.get(), root.get()));
  EXPECT_FALSE(trusts(first.get(), other.get()));
}

}  // namespace
}  // namespace vlq
