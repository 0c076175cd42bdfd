#pragma once
// Small records with every field kind and presence, for the tests of the
// record-shape machinery and the entry points.

#include "base/secret_string.hpp"
#include "records/enums.hpp"
#include "records/json_value.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vlq {

class JsonSource;
class JsonWriter;

// Three required texts; unknown keys refused.
struct Pair3 {
  std::string a;
  std::string b;
  std::string c;
  friend bool operator==(const Pair3&, const Pair3&) = default;
};

// One of each integer kind.
struct Numbers {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  friend bool operator==(const Numbers&, const Numbers&) = default;
};

// Presence: required, optional (written as null), optional left out when
// none, defaulted; the last two may end the array form early.
struct Presences {
  std::string id;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> note;  // left out when none
  ClientMode mode = ClientMode::agent;
  bool flag = false;
  friend bool operator==(const Presences&, const Presences&) = default;
};

// Skips unknown keys; holds a free JSON value.
struct Lenient {
  std::string name;
  JsonValue data;
  friend bool operator==(const Lenient&, const Lenient&) = default;
};

// Maps and nesting.
struct Outer {
  std::map<HostedProvider, Pair3> keys;
  std::map<std::string, Lenient> named;
  std::optional<Pair3> extra;
  friend bool operator==(const Outer&, const Outer&) = default;
};

struct WithSecret {
  std::string entry;
  SecretString secret;
};

bool read_field(JsonSource& s, Pair3& v);
void write_field(JsonWriter& w, const Pair3& v);
bool read_field(JsonSource& s, Numbers& v);
void write_field(JsonWriter& w, const Numbers& v);
bool read_field(JsonSource& s, Presences& v);
void write_field(JsonWriter& w, const Presences& v);
bool read_field(JsonSource& s, Lenient& v);
void write_field(JsonWriter& w, const Lenient& v);
bool read_field(JsonSource& s, Outer& v);
void write_field(JsonWriter& w, const Outer& v);
bool read_field(JsonSource& s, WithSecret& v);
void write_field(JsonWriter& w, const WithSecret& v);

}  // namespace vlq
