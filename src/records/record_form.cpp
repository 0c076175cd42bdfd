/*
 * Reads and writes a record by its RecordForm. read_record peeks at the next JSON value and hands
 * an object to read_object_form or an array to read_array_form. Both fill the record through each
 * FieldSpec's read and settle pointers and share read_given for null handling. write_record always
 * writes the object form, in the form's field order. Each reader returns false at the first step
 * whose JsonSource call fails.
 */
#include "records/record_form.hpp"

#include <bitset>
#include <stdexcept>
#include <string>

namespace vlq {

namespace {

// The seen bitset has one bit per field, so a form may list at most 64 fields; test and set on a
// later index throw std::out_of_range.
constexpr std::size_t kMaxFields = 64;

std::string record_label(const RecordForm& form) {
  std::string label = "struct ";
  label += form.name;
  return label;
}

// Builds the array-form length error from the count read; for example, five elements against the
// four-field Selection form give "invalid length 5, expected struct Selection with 4 elements".
bool fail_length(JsonSource& s, const RecordForm& form, std::size_t got) {
  std::string message = "invalid length ";
  message += std::to_string(got);
  message += ", expected ";
  message += record_label(form);
  message += " with ";
  message += std::to_string(form.fields.size());
  message += form.fields.size() == 1 ? " element" : " elements";
  return s.fail(message);
}

bool is_optional(Presence p) {
  return p == Presence::optional || p == Presence::optional_defaulted;
}

// Reads one given field: null means none for an optional field; every other
// value goes to the field's reader, which refuses null where it must.
bool read_given(JsonSource& s, const FieldSpec& field, void* record) {
  if (is_optional(field.presence)) {
    JsonType type;
    if (!s.peek(type)) return false;
    if (type == JsonType::null) {
      field.settle(record);
      return s.read_null();
    }
  }
  return field.read(s, record);
}

bool read_object_form(JsonSource& s, const RecordForm& form, void* record) {
  if (!s.begin_object()) return false;
  // Marks each field index given so far; it drives both the duplicate check and the settling pass
  // after the closing brace.
  std::bitset<kMaxFields> seen;
  std::string key;
  for (;;) {
    bool have = false;
    if (!s.next_member(key, have)) return false;
    if (!have) break;
    std::size_t index = 0;
    while (index < form.fields.size() && form.fields[index].name != key) ++index;
    if (index == form.fields.size()) {
      if (form.unknown == UnknownKeys::ignore) {
        if (!s.skip_value()) return false;
        continue;
      }
      return s.fail("unknown field in " + record_label(form));
    }
    const FieldSpec& field = form.fields[index];
    if (seen.test(index)) {
      std::string message = "duplicate field `";
      message += field.name;
      message += '`';
      return s.fail(message);
    }
    seen.set(index);
    if (!read_given(s, field, record)) return false;
  }
  // Unseen fields are visited in declaration order, so the first missing required field in that
  // order is the one reported.
  for (std::size_t i = 0; i < form.fields.size(); ++i) {
    if (seen.test(i)) continue;
    const FieldSpec& field = form.fields[i];
    if (field.presence == Presence::required) {
      std::string message = "missing field `";
      message += field.name;
      message += '`';
      return s.fail(message);
    }
    field.settle(record);
  }
  return true;
}

bool read_array_form(JsonSource& s, const RecordForm& form, void* record) {
  if (!s.begin_array()) return false;
  std::size_t i = 0;
  // i counts the elements read, so after the loop it equals fields.size() unless the array closed
  // early.
  for (; i < form.fields.size(); ++i) {
    bool have = false;
    if (!s.next_element(have)) return false;
    if (!have) break;
    if (!read_given(s, form.fields[i], record)) return false;
  }
  if (i < form.fields.size()) {
    // The array ended early: only defaulted fields may be left out.
    for (std::size_t j = i; j < form.fields.size(); ++j) {
      const Presence p = form.fields[j].presence;
      if (p != Presence::defaulted && p != Presence::optional_defaulted)
        return fail_length(s, form, i);
    }
    // Settling starts only after every left-out field has passed the check, so a refused array
    // applies no defaults to them.
    for (std::size_t j = i; j < form.fields.size(); ++j) form.fields[j].settle(record);
    return true;
  }
  // One more element check: a sixth element after five fields reports length 6 even if more
  // follow, since the rest is never read.
  bool more = false;
  if (!s.next_element(more)) return false;
  if (more) return fail_length(s, form, i + 1);
  return true;
}

}  // namespace

// Picks the form by the value's type; a string, number, boolean or null fails with the record
// label as the expected type.
bool read_record(JsonSource& s, const RecordForm& form, void* record) {
  JsonType type;
  if (!s.peek(type)) return false;
  if (type == JsonType::object) return read_object_form(s, form, record);
  if (type == JsonType::array) return read_array_form(s, form, record);
  return s.fail_type(type, record_label(form));
}

// A field whose is_none reports none is skipped when its WhenNone is omit, otherwise written as
// null; required and defaulted fields have no is_none and are always written.
void write_record(JsonWriter& w, const RecordForm& form, const void* record) {
  w.begin_object();
  for (const FieldSpec& field : form.fields) {
    if (field.is_none != nullptr && field.is_none(record)) {
      if (field.when_none == WhenNone::omit) continue;
      w.key(field.name);
      w.null_value();
      continue;
    }
    // write is null when the field type has no write_field, so writing such a record throws
    // std::logic_error at its first present field.
    if (field.write == nullptr) throw std::logic_error("a read-only record written");
    w.key(field.name);
    field.write(w, record);
  }
  w.end_object();
}

// The key name is taken as it stands, so any member name becomes a std::string map key.
bool map_key_from_name(JsonSource&, std::string_view name, std::string& out) {
  out.assign(name);
  return true;
}

}  // namespace vlq
