#include "base/secret_string.hpp"

#include <openssl/crypto.h>

namespace vlq {

void secure_wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretString::SecretString(std::string_view value) {
  bytes_.reserve(value.size());
  bytes_.assign(value.begin(), value.end());
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);  // the old block is wiped by the allocator
  }
  return *this;
}

SecretString::~SecretString() {
  clear();
}

// Out of line: inlined into callers that reserve and then append constant
// texts, GCC 12 at -O3 follows vector::insert's reallocation path with the
// constants and reports writes past the end that cannot happen
// (-Wstringop-overflow).
void SecretString::append(std::string_view s) {
  bytes_.insert(bytes_.end(), s.begin(), s.end());
}

void SecretString::resize(std::size_t n) {
  if (n < bytes_.size()) secure_wipe(bytes_.data() + n, bytes_.size() - n);
  bytes_.resize(n);
}

void SecretString::clear() noexcept {
  secure_wipe(bytes_.data(), bytes_.size());
  bytes_.clear();
}

}  // namespace vlq
