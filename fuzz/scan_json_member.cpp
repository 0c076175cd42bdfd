// The local gateway's member scan against the full reader: for any bytes,
// both accept or both refuse, and the member the scan builds is the one
// the parsed value holds. The first byte chooses the key (mostly "model").
#include "records/json_read.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::string_view kKeys[] = {"model", "model", "model", "", "a", "\xc3\xa9"};
  const std::string_view key = kKeys[data[0] % std::size(kKeys)];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto scanned = vlq::scan_json_member(text, key);
  const auto parsed = vlq::parse_json_value(text);
  if (scanned.has_value() != parsed.has_value()) std::abort();
  if (!parsed) return 0;
  if (scanned->is_object != parsed->is_object()) std::abort();
  const vlq::JsonValue* member = parsed->is_object() ? parsed->find(key) : nullptr;
  if (scanned->value.has_value() != (member != nullptr)) std::abort();
  if (member != nullptr && !(*scanned->value == *member)) std::abort();
  return 0;
}
