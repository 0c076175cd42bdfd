#include "http/client/curl_global.hpp"

#include "base/secret_string.hpp"

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vlq::http::detail {
namespace {

// Every block carries its size in front of it, so that free() can wipe it
// whole without asking the C library for the size of a block.
constexpr std::size_t kPrefix = alignof(std::max_align_t);
static_assert(kPrefix >= sizeof(std::size_t));

std::size_t block_size(void* p) noexcept {
  std::size_t n;
  std::memcpy(&n, static_cast<unsigned char*>(p) - kPrefix, sizeof n);
  return n;
}

void* wiping_malloc(std::size_t n) {
  if (n > SIZE_MAX - kPrefix) return nullptr;
  auto* base = static_cast<unsigned char*>(std::malloc(n + kPrefix));
  if (base == nullptr) return nullptr;
  std::memcpy(base, &n, sizeof n);
  return base + kPrefix;
}

void wiping_free(void* p) {
  if (p == nullptr) return;
  auto* base = static_cast<unsigned char*>(p) - kPrefix;
  secure_wipe(base, block_size(p) + kPrefix);
  std::free(base);
}

// Always moves, so that the old block is wiped rather than handed back to
// the C library with its content.
void* wiping_realloc(void* p, std::size_t n) {
  if (p == nullptr) return wiping_malloc(n);
  void* q = wiping_malloc(n == 0 ? 1 : n);
  if (q == nullptr) return nullptr;
  const std::size_t old = block_size(p);
  std::memcpy(q, p, old < n ? old : n);
  wiping_free(p);
  return q;
}

char* wiping_strdup(const char* s) {
  const std::size_t n = std::strlen(s) + 1;
  auto* copy = static_cast<char*>(wiping_malloc(n));
  if (copy != nullptr) std::memcpy(copy, s, n);
  return copy;
}

void* wiping_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = wiping_malloc(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

}  // namespace

bool curl_global_setup() noexcept {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ok = curl_global_init_mem(CURL_GLOBAL_DEFAULT, wiping_malloc, wiping_free, wiping_realloc,
                              wiping_strdup, wiping_calloc) == CURLE_OK;
  });
  return ok;
}

std::optional<std::string> curl_environment(const char* name) {
  char* value = curl_getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string copy(value);
  curl_free(value);
  return copy;
}

}  // namespace vlq::http::detail
