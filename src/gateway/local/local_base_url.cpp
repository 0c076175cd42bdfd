/*
 * Parses and re-serialises a base URL, caching the last input and its result per thread.
 */
#include "gateway/local/local_base_url.hpp"

#include "base/url.hpp"

namespace vlq {

std::optional<std::string> normalised_local_base(std::string_view base_url) {
  thread_local std::string last_raw;
  thread_local std::string last_href;
  // An empty cache always reparses; a failed parse leaves the cache unchanged.
  if (last_raw.empty() || last_raw != base_url) {
    auto parsed = parse_url(base_url);
    if (!parsed) return std::nullopt;
    last_href = parsed->href();
    last_raw = base_url;
  }
  return last_href;
}

}  // namespace vlq
