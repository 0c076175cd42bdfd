#pragma once
// Binding: the public reference to one credential in the OS vault (entry
// id, provider id, provider origin); written in the settings file in the
// clear. Record: the payload of one vault entry, the secret with a copy of
// the Binding it was made for. Both refuse unknown keys; every field is
// required.

#include "base/secret_string.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlq {

class JsonSource;
class JsonWriter;

struct Binding {
  std::string entry;
  std::string provider_id;
  std::string provider_origin;

  friend bool operator==(const Binding&, const Binding&) = default;
};

struct Record {
  std::uint8_t version = 0;
  Binding binding;
  SecretString secret;  // wiped over its whole capacity when released
};

bool read_field(JsonSource& s, Binding& out);
void write_field(JsonWriter& w, const Binding& v);
bool read_field(JsonSource& s, Record& out);
void write_field(JsonWriter& w, const Record& v);

// Readers at the position of the settings file's reader (null gives none
// for the optional form).
bool deserialize_binding(JsonSource& s, Binding& out);
bool deserialize_optional_binding(JsonSource& s, std::optional<Binding>& out);

// The indented settings form: the Binding object at the writer's depth, and
// the member `key` holding a Binding or null.
void write_binding_pretty(JsonWriter& w, const Binding& v);
void write_optional_binding_field_pretty(JsonWriter& w, std::string_view key,
                                         const std::optional<Binding>& v);

Binding clone_binding(const Binding& b);
// False when both are none or both are present and equal.
bool optional_bindings_differ(const std::optional<Binding>& a, const std::optional<Binding>& b);

// The compact payload text, written straight into wiping storage.
SecretString encode_vault_record(const Record& record);

}  // namespace vlq
