#pragma once
// TrustStore: root certificates parsed once into one certificate store of
// OpenSSL, which every TLS context that trusts them then shares. Parsing
// the roots costs far more than a handshake; sharing the parsed store
// costs a reference.
//
// Immutable once made, so any thread may install it; the store lives as
// long as the last context that holds it.

#include "base/result.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vlq {

class TrustStore {
 public:
  // Parses the certificates of `pem` (PEM text, one after the other). An
  // error when one of them cannot be read or added, or when it holds none.
  static Result<TrustStore> parse(std::string_view pem);

  TrustStore(TrustStore&& other) noexcept;
  TrustStore& operator=(TrustStore&& other) noexcept;
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
  ~TrustStore();

  // How many certificates the store holds (one given twice counts once).
  std::size_t size() const noexcept { return size_; }

  // Makes `ssl_ctx` (an OpenSSL SSL_CTX*) trust these roots and nothing
  // else: the context's own store, and whatever was loaded into it, is
  // replaced by this one, of which it takes a reference. False, with the
  // context unchanged, for a moved-from store or a null context.
  bool install(void* ssl_ctx) const noexcept;

  // How many contexts were given this store so far.
  std::uint64_t installs() const noexcept { return installs_ ? installs_->load() : 0; }

 private:
  TrustStore(void* store, std::size_t size);

  void* store_ = nullptr;  // X509_STORE*, one reference
  std::size_t size_ = 0;
  // Counted apart, so that the store stays movable.
  std::unique_ptr<std::atomic<std::uint64_t>> installs_;
};

}  // namespace vlq
