#include "base/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <memory>
#include <utility>

namespace vlq {

TrustStore::TrustStore(void* store, std::size_t size)
    : store_(store), size_(size), installs_(std::make_unique<std::atomic<std::uint64_t>>(0)) {}

TrustStore::TrustStore(TrustStore&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      installs_(std::move(other.installs_)) {}

TrustStore& TrustStore::operator=(TrustStore&& other) noexcept {
  if (this != &other) {
    X509_STORE_free(static_cast<X509_STORE*>(store_));
    store_ = std::exchange(other.store_, nullptr);
    size_ = std::exchange(other.size_, 0);
    installs_ = std::move(other.installs_);
  }
  return *this;
}

TrustStore::~TrustStore() {
  X509_STORE_free(static_cast<X509_STORE*>(store_));
}

Result<TrustStore> TrustStore::parse(std::string_view pem) {
  if (pem.size() > INT_MAX) return Error{"the roots are too large", 0};
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!store || !bio) return Error{"out of memory", 0};
  // The flags libcurl gives the store it would have loaded itself, so that
  // chains are built as they were: trusted roots first, and a chain may end
  // at any certificate of the store.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();
  std::size_t count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    const int added = X509_STORE_add_cert(store.get(), cert);
    X509_free(cert);
    if (added != 1) {
      ERR_clear_error();
      return Error{"a root certificate could not be added to the store", 0};
    }
    ++count;
  }
  // The text must end where its last certificate ends.
  const unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
    return Error{"a root certificate could not be read", 0};
  }
  if (count == 0) return Error{"the roots hold no certificate", 0};
  // A certificate given twice is held once.
  const int held = sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get()));
  return TrustStore(store.release(), static_cast<std::size_t>(held));
}

bool TrustStore::install(void* ssl_ctx) const noexcept {
  // set1 takes a reference of its own; the context's former store is freed.
  if (store_ == nullptr || ssl_ctx == nullptr) return false;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store_));
  installs_->fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace vlq
