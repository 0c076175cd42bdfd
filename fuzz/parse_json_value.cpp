// Parses arbitrary bytes; an accepted value must write and read back equal.
#include "records/json_read.hpp"
#include "records/json_write.hpp"

#include <cstdlib>
#include <string_view>

// The input is checked through two round trips, compact and indented; each output must parse back
// to a value equal to the first parse, and any mismatch aborts so the fuzzer keeps that input.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = vlq::parse_json_value(text);
  if (!parsed) return 0;
  std::string compact = vlq::write_json_compact(*parsed);
  auto again = vlq::parse_json_value(compact);
  if (!again || !(*again == *parsed)) std::abort();
  std::string indented = vlq::write_json_indented(*parsed);
  auto third = vlq::parse_json_value(indented);
  if (!third || !(*third == *parsed)) std::abort();
  return 0;
}
