// Reads arbitrary bytes as a record with every field kind through all three
// entry points; the two text entry points must agree, and an accepted record
// must write and read back equal.
#include "records/enums.hpp"
#include "records/record_form.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace {

struct Inner {
  std::string name;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Sample {
  std::uint8_t version = 0;
  std::int64_t offset = 0;
  Inner inner;
  std::optional<Inner> extra;
  vlq::ClientMode mode = vlq::ClientMode::agent;
  std::map<vlq::HostedProvider, Inner> keys;
  vlq::JsonValue data;
  bool flag = false;
  friend bool operator==(const Sample&, const Sample&) = default;
};

constexpr vlq::FieldSpec kInnerFields[] = {
    vlq::required_field<&Inner::name>("name"),
    vlq::optional_field<&Inner::limit>("limit"),
};
constexpr vlq::RecordForm kInnerForm{"Inner", kInnerFields, vlq::UnknownKeys::ignore};

vlq::ClientMode default_mode() { return vlq::ClientMode::agent; }
bool default_flag() { return false; }

constexpr vlq::FieldSpec kSampleFields[] = {
    vlq::required_field<&Sample::version>("version"),
    vlq::required_field<&Sample::offset>("offset"),
    vlq::required_field<&Sample::inner>("inner"),
    vlq::optional_field<&Sample::extra>("extra"),
    vlq::defaulted_field<&Sample::mode, &default_mode>("mode"),
    vlq::required_field<&Sample::keys>("keys"),
    vlq::required_field<&Sample::data>("data"),
    vlq::defaulted_field<&Sample::flag, &default_flag>("flag"),
};
constexpr vlq::RecordForm kSampleForm{"Sample", kSampleFields};

}  // namespace

namespace vlq {
bool read_field(JsonSource& s, Inner& v) { return read_record(s, kInnerForm, &v); }
void write_field(JsonWriter& w, const Inner& v) { write_record(w, kInnerForm, &v); }
bool read_field(JsonSource& s, Sample& v) { return read_record(s, kSampleForm, &v); }
void write_field(JsonWriter& w, const Sample& v) { write_record(w, kSampleForm, &v); }
}  // namespace vlq

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = vlq::read_json_text<Sample>(text);
  auto tracked = vlq::read_json_text_tracked<Sample>(text);
  if (plain.has_value() != tracked.has_value()) std::abort();
  if (auto parsed = vlq::parse_json_value(text)) {
    auto from_value = vlq::read_json_value<Sample>(std::move(*parsed));
    // Repeated keys are merged by the parse, so the value entry point may
    // accept more, but never less. (The parse itself may refuse what the
    // text reader skipped over unchecked inside an ignored member.)
    if (plain && !from_value) std::abort();
  }
  if (!plain) return 0;
  auto again = vlq::read_json_text<Sample>(vlq::write_json_compact(*plain));
  if (!again || !(*again == *plain)) std::abort();
  return 0;
}
