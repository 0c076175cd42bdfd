// Parses arbitrary bytes as a URL; an accepted URL must be ASCII and parse
// again to the same URL.
#include "base/url.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = vlq::parse_url(text);
  if (!url) return 0;
  for (char c : url->href()) {
    if (static_cast<unsigned char>(c) >= 0x80) std::abort();
  }
  auto again = vlq::parse_url(url->href());
  if (!again || again->href() != url->href() || again->origin() != url->origin()) std::abort();
  return 0;
}
