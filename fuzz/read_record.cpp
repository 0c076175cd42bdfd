// Reads arbitrary bytes as a settings file (the record with every field
// kind: maps, optional and nested records, enumerations, free JSON values,
// skipped unknown keys) through all three entry points. The two text entry
// points must agree, and an accepted file must encode and read back equal.
#include "records/settings.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = vlq::read_json_text<vlq::Settings>(text);
  auto tracked = vlq::read_json_text_tracked<vlq::Settings>(text);
  if (plain.has_value() != tracked.has_value()) std::abort();
  if (auto parsed = vlq::parse_json_value(text)) {
    auto from_value = vlq::read_json_value<vlq::Settings>(std::move(*parsed));
    // Repeated keys are merged by the parse, so the value entry point may
    // accept more, but never less. (The parse itself may refuse what the
    // text reader skipped over unchecked inside an offering's unknown key.)
    if (plain && !from_value) std::abort();
  }
  if (!plain) return 0;
  const std::string file = vlq::encode_settings_file(*plain);
  auto again = vlq::deserialize_settings(file);
  if (!again || !(*again == *plain)) std::abort();
  if (vlq::encode_settings_file(*again) != file) std::abort();
  return 0;
}
