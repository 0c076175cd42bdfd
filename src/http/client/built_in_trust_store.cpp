/*
 * Parses the built-in trust anchors once, on first use, and returns the same store on every later
 * call, or null if parsing failed.
 */
#include "http/client/trust_anchors.hpp"

#include "base/trust_store.hpp"

#include <optional>
#include <utility>

namespace vlq::http::detail {

const TrustStore* built_in_trust_store() noexcept {
  static const std::optional<TrustStore> store = []() -> std::optional<TrustStore> {
    auto parsed = TrustStore::parse(built_in_trust_anchors());
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }();
  return store ? &*store : nullptr;
}

}  // namespace vlq::http::detail
