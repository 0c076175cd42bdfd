/*
 * Maps Binding and Record onto JSON through field tables, and routes every read and write through
 * read_record and write_record with those forms. The settings-file helpers and the vault payload
 * encoder are thin wrappers over these four read_field and write_field overloads.
 */
#include "records/binding.hpp"

#include "records/record_form.hpp"

namespace vlq {

namespace {

// Three required keys, named after the members they fill.
constexpr FieldSpec kBindingFields[] = {
    required_field<&Binding::entry>("entry"),
    required_field<&Binding::provider_id>("provider_id"),
    required_field<&Binding::provider_origin>("provider_origin"),
};
constexpr RecordForm kBindingForm{"Binding", kBindingFields};

constexpr FieldSpec kRecordFields[] = {
    required_field<&Record::version>("version"),
    required_field<&Record::binding>("binding"),
    required_field<&Record::secret>("secret"),
};
constexpr RecordForm kRecordForm{"Record", kRecordFields};

// The payload buffer starts with room for a typical record, so that a
// secret of ordinary length is never copied by growth.
constexpr std::size_t kPayloadCapacity = 128;

}  // namespace

bool read_field(JsonSource& s, Binding& out) {
  return read_record(s, kBindingForm, &out);
}
void write_field(JsonWriter& w, const Binding& v) {
  write_record(w, kBindingForm, &v);
}
bool read_field(JsonSource& s, Record& out) {
  return read_record(s, kRecordForm, &out);
}
void write_field(JsonWriter& w, const Record& v) {
  write_record(w, kRecordForm, &v);
}

bool deserialize_binding(JsonSource& s, Binding& out) {
  return read_field(s, out);
}

// The next token is peeked first: null clears out and consumes the null, and any other type
// emplaces a fresh Binding and reads into it, so out stays engaged even if that read fails.
bool deserialize_optional_binding(JsonSource& s, std::optional<Binding>& out) {
  JsonType type;
  if (!s.peek(type)) return false;
  if (type == JsonType::null) {
    out.reset();
    return s.read_null();
  }
  out.emplace();
  return read_field(s, *out);
}

void write_binding_pretty(JsonWriter& w, const Binding& v) {
  write_field(w, v);
}

// The key is written in both cases, followed either by the Binding object or by null.
void write_optional_binding_field_pretty(JsonWriter& w, std::string_view key,
                                         const std::optional<Binding>& v) {
  w.key(key);
  if (v) {
    write_field(w, *v);
  } else {
    w.null_value();
  }
}

Binding clone_binding(const Binding& b) {
  return b;
}

// Both none gives false, none against present gives true, and two present Bindings give true only
// if some member differs.
bool optional_bindings_differ(const std::optional<Binding>& a, const std::optional<Binding>& b) {
  if (a.has_value() != b.has_value()) return true;
  return a.has_value() && !(*a == *b);
}

SecretString encode_vault_record(const Record& record) {
  SecretString out;
  // Reserving first lets the writer fill the SecretString's own wiping buffer, so a typical record
  // does not regrow it.
  out.reserve(kPayloadCapacity);
  JsonWriter w(out, JsonWriter::Style::compact);
  write_field(w, record);
  return out;
}

}  // namespace vlq
