#pragma once
// The shape machinery every record uses: a RecordForm lists the fields in
// declaration order with their presence, and read_record / write_record read
// and write the object form or the array form by it.
//
// Object form: keys in any order, compared after unescaping; a repeated key
// is refused (a parsed value has none left); unknown keys are refused or read
// over, as the form says; fields not given are settled in declaration order
// (optional: none, defaulted: the default, required: refused).
// Array form: the field values in declaration order; an array that ends
// early gives defaulted fields their default and refuses any other; an
// extra element is refused; null gives none for an optional field.
//
// Include this in record implementation files only.

#include "records/json_read.hpp"
#include "records/json_write.hpp"

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vlq {

enum class Presence : std::uint8_t { required, optional, defaulted, optional_defaulted };
enum class UnknownKeys : std::uint8_t { refuse, ignore };
enum class WhenNone : std::uint8_t { write_null, omit };

struct FieldSpec {
  std::string_view name;
  Presence presence;
  WhenNone when_none;
  bool (*read)(JsonSource&, void* record);         // a given, non-null value
  void (*settle)(void* record);                    // none or the default; null when required
  bool (*is_none)(const void* record);             // optional fields only
  void (*write)(JsonWriter&, const void* record);  // a present value; null for read-only records
};

struct RecordForm {
  std::string_view name;  // the record's name as errors give it: "struct <name>"
  std::span<const FieldSpec> fields;
  UnknownKeys unknown = UnknownKeys::refuse;
};

bool read_record(JsonSource& source, const RecordForm& form, void* record);
void write_record(JsonWriter& writer, const RecordForm& form, const void* record);

namespace form_detail {

template <class M>
struct MemberTraits;
template <class C, class T>
struct MemberTraits<T C::*> {
  using Class = C;
  using Type = T;
};

template <auto M>
using ClassOf = typename MemberTraits<decltype(M)>::Class;
template <auto M>
using TypeOf = typename MemberTraits<decltype(M)>::Type;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

using WriteFn = void (*)(JsonWriter&, const void*);

// Read-only records (documents, sessions, request bodies) have no writer.
template <class T>
concept Writable = requires(JsonWriter& w, const T& v) {
  write_field(w, v);
};

template <auto M>
bool read_plain(JsonSource& s, void* r) {
  return read_field(s, static_cast<ClassOf<M>*>(r)->*M);
}
template <auto M>
void write_plain(JsonWriter& w, const void* r) {
  write_field(w, static_cast<const ClassOf<M>*>(r)->*M);
}
template <auto M>
bool read_optional(JsonSource& s, void* r) {
  auto& field = static_cast<ClassOf<M>*>(r)->*M;
  field.emplace();
  return read_field(s, *field);
}
template <auto M>
void write_optional(JsonWriter& w, const void* r) {
  write_field(w, *(static_cast<const ClassOf<M>*>(r)->*M));
}
template <auto M>
void settle_none(void* r) {
  (static_cast<ClassOf<M>*>(r)->*M).reset();
}
template <auto M>
bool is_none(const void* r) {
  return !(static_cast<const ClassOf<M>*>(r)->*M).has_value();
}
template <auto M, auto MakeDefault>
void settle_default(void* r) {
  static_cast<ClassOf<M>*>(r)->*M = MakeDefault();
}

template <auto M>
constexpr WriteFn plain_writer() {
  if constexpr (Writable<TypeOf<M>>) {
    return &write_plain<M>;
  } else {
    return nullptr;
  }
}
template <auto M>
constexpr WriteFn optional_writer() {
  if constexpr (Writable<typename TypeOf<M>::value_type>) {
    return &write_optional<M>;
  } else {
    return nullptr;
  }
}

}  // namespace form_detail

// A field that must be given.
template <auto M>
constexpr FieldSpec required_field(std::string_view name) {
  static_assert(!form_detail::IsOptional<form_detail::TypeOf<M>>::value);
  return {name,
          Presence::required,
          WhenNone::write_null,
          &form_detail::read_plain<M>,
          nullptr,
          nullptr,
          form_detail::plain_writer<M>()};
}

// A std::optional field: null or (in the object form) absence means none.
template <auto M>
constexpr FieldSpec optional_field(std::string_view name,
                                   WhenNone when_none = WhenNone::write_null) {
  static_assert(form_detail::IsOptional<form_detail::TypeOf<M>>::value);
  return {name,
          Presence::optional,
          when_none,
          &form_detail::read_optional<M>,
          &form_detail::settle_none<M>,
          &form_detail::is_none<M>,
          form_detail::optional_writer<M>()};
}

// An optional field that may also be left out at the end of the array form.
template <auto M>
constexpr FieldSpec optional_defaulted_field(std::string_view name,
                                             WhenNone when_none = WhenNone::write_null) {
  FieldSpec spec = optional_field<M>(name, when_none);
  spec.presence = Presence::optional_defaulted;
  return spec;
}

// The value-initialised default (an empty map, false, zero).
template <class T>
T empty_default() {
  return T{};
}

// A field that takes MakeDefault() when not given; null is refused.
template <auto M, auto MakeDefault>
constexpr FieldSpec defaulted_field(std::string_view name) {
  static_assert(!form_detail::IsOptional<form_detail::TypeOf<M>>::value);
  return {name,
          Presence::defaulted,
          WhenNone::write_null,
          &form_detail::read_plain<M>,
          &form_detail::settle_default<M, MakeDefault>,
          nullptr,
          form_detail::plain_writer<M>()};
}

// Ordered maps: read from a JSON object only; a repeated key keeps the later
// member; written in the map's order. A key kind K needs
// `bool map_key_from_name(JsonSource&, std::string_view, K&)` and
// `std::string_view map_key_name(const K&)`.
bool map_key_from_name(JsonSource& s, std::string_view name, std::string& out);
inline std::string_view map_key_name(const std::string& key) {
  return key;
}

template <class K, class V>
bool read_field(JsonSource& s, std::map<K, V>& out) {
  if (!s.expect(JsonType::object, "a map")) return false;
  if (!s.begin_object()) return false;
  out.clear();
  std::string name;
  for (;;) {
    bool have = false;
    if (!s.next_member(name, have)) return false;
    if (!have) return true;
    K key{};
    if (!map_key_from_name(s, name, key)) return false;
    V value{};
    if (!read_field(s, value)) return false;
    out.insert_or_assign(std::move(key), std::move(value));
  }
}

template <class K, class V>
void write_field(JsonWriter& w, const std::map<K, V>& map) {
  w.begin_object();
  for (const auto& [key, value] : map) {
    w.key(map_key_name(key));
    write_field(w, value);
  }
  w.end_object();
}

// Lists: read from a JSON array only, written as an array in order.
template <class T>
bool read_field(JsonSource& s, std::vector<T>& out) {
  if (!s.begin_array()) return false;
  out.clear();
  for (;;) {
    bool have = false;
    if (!s.next_element(have)) return false;
    if (!have) return true;
    T item{};
    if (!read_field(s, item)) return false;
    out.push_back(std::move(item));
  }
}

template <class T>
void write_field(JsonWriter& w, const std::vector<T>& items) {
  w.begin_array();
  for (const T& item : items) write_field(w, item);
  w.end_array();
}

}  // namespace vlq
