/*
 * Describes the Model record to the shared record reader and writer through a field table, and
 * builds, copies and checks Model values. Reading and writing go through kModelForm, where id is
 * required and every other field is optional with WhenNone::omit; model_to_value builds the same
 * keys directly into a JsonValue object, whose set keeps them sorted. validate_model enforces the
 * rules for an id, non-zero limits and a known reasoning effort label.
 */
#include "records/model.hpp"

#include "base/constants.hpp"
#include "records/record_form.hpp"

#include <array>

namespace vlq {

namespace {

constexpr FieldSpec kModelFields[] = {
    required_field<&Model::id>("id"),
    optional_defaulted_field<&Model::context>("context", WhenNone::omit),
    optional_defaulted_field<&Model::output>("output", WhenNone::omit),
    optional_defaulted_field<&Model::vision>("vision", WhenNone::omit),
    optional_defaulted_field<&Model::reasoning>("reasoning", WhenNone::omit),
    optional_defaulted_field<&Model::tool_call>("tool_call", WhenNone::omit),
    optional_defaulted_field<&Model::default_reasoning_effort>("default_reasoning_effort",
                                                               WhenNone::omit),
};
constexpr RecordForm kModelForm{"Model", kModelFields};

constexpr std::size_t kMaxModelIdBytes = 256;

constexpr std::array<std::string_view, 8> kEffortLabels = {"none", "minimal", "low", "medium",
                                                           "high", "xhigh",   "max", "ultra"};

// Ids are limited to ASCII letters, digits and the listed punctuation; any other byte, spaces and
// non-ASCII bytes included, fails validation.
bool model_id_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
}

}  // namespace

bool read_field(JsonSource& s, Model& out) {
  return read_record(s, kModelForm, &out);
}
void write_field(JsonWriter& w, const Model& v) {
  write_record(w, kModelForm, &v);
}

Result<Model, ReadError> model_from_value(JsonValue&& value) {
  return read_json_value<Model>(std::move(value));
}

void write_model_field_pretty(JsonWriter& w, const Model& v) {
  // Writes a model key followed by the record, so the writer must be inside an open object.
  w.key("model");
  write_field(w, v);
}

JsonValue model_to_value(const Model& v) {
  // Optional fields are set only when present, and set keeps the keys sorted whatever the call
  // order.
  JsonValue out = JsonValue::empty_object();
  out.set("id", JsonValue::string(v.id));
  if (v.context) out.set("context", JsonValue::non_negative(*v.context));
  if (v.output) out.set("output", JsonValue::non_negative(*v.output));
  if (v.vision) out.set("vision", JsonValue::boolean(*v.vision));
  if (v.reasoning) out.set("reasoning", JsonValue::boolean(*v.reasoning));
  if (v.tool_call) out.set("tool_call", JsonValue::boolean(*v.tool_call));
  if (v.default_reasoning_effort) {
    out.set("default_reasoning_effort", JsonValue::string(*v.default_reasoning_effort));
  }
  return out;
}

void put_model_entry(JsonValue& object, const Model& v) {
  object.set("model", model_to_value(v));
}

Model clone_model(const Model& m) {
  return m;
}

Result<void> validate_model(const Model& m) {
  const std::string_view id = m.id;
  // Every id failure gives the same kModelIdMessage: empty, over 256 bytes, a byte outside the
  // allowed set, a listed prefix, or one of the two names below.
  if (id.empty() || id.size() > kMaxModelIdBytes) return Error::of(kModelIdMessage);
  for (char c : id) {
    if (!model_id_byte(static_cast<unsigned char>(c))) return Error::of(kModelIdMessage);
  }
  for (std::string_view prefix : VENDOR_CREDENTIAL_PREFIXES) {
    if (id.starts_with(prefix)) return Error::of(kModelIdMessage);
  }
  if (id == "prototype" || id == "constructor") return Error::of(kModelIdMessage);
  // A present limit of zero is refused; an absent limit passes.
  if (m.context && *m.context == 0) return Error::of(kModelLimitMessage);
  if (m.output && *m.output == 0) return Error::of(kModelLimitMessage);
  if (m.default_reasoning_effort) {
    bool documented = false;
    // The effort must equal one of the eight labels exactly, case included, so High is refused.
    for (std::string_view label : kEffortLabels)
      documented = documented || *m.default_reasoning_effort == label;
    if (!documented) return Error::of(kModelEffortMessage);
  }
  return {};
}

}  // namespace vlq
