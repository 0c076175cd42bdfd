/*
 * Maps the three unit enumerations to and from their JSON names through one name table per
 * enumeration, where a name's position is its enumerator's ordinal. The text readers and the
 * parsed-value readers both match names with match_name. They accept the same two forms: the bare
 * string, or a one-member object whose value is null. The typed wrappers only cast the matched
 * index to the enumeration. Writers emit the bare name as a JSON string, and map_key_from_name
 * reads HostedProvider map keys that have already been decoded as names.
 */
#include "records/enums.hpp"

#include "records/json_write.hpp"

#include <array>
#include <span>
#include <string>

namespace vlq {

namespace {

// Order must follow the enumerator declarations, because match_name returns the array index and
// the name functions index by ordinal; codex_toml, for example, is 1 in both.
constexpr std::array<std::string_view, 3> kClientKinds = {"claude_code", "codex_toml", "hermes"};
constexpr std::array<std::string_view, 2> kClientModes = {"agent", "mcp"};
constexpr std::array<std::string_view, 2> kHostedProviders = {"nvidia", "cerebras"};

struct EnumInfo {
  std::string_view label;  // for errors: "enum ClientKind"
  std::span<const std::string_view> names;
};

constexpr EnumInfo kClientKindInfo{"enum ClientKind", kClientKinds};
constexpr EnumInfo kClientModeInfo{"enum ClientMode", kClientModes};
constexpr EnumInfo kHostedProviderInfo{"enum HostedProvider", kHostedProviders};

// A linear, case-sensitive scan that gives -1 when no name matches, so "Hermes" does not match
// "hermes".
int match_name(const EnumInfo& info, std::string_view name) noexcept {
  for (std::size_t i = 0; i < info.names.size(); ++i) {
    if (info.names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// The message names only the enumeration, not the rejected text.
std::string unknown_variant(const EnumInfo& info) {
  std::string message = "unknown variant of ";
  message += info.label;
  return message;
}

// The bare string, or the object with the one member "<name>": null.
bool read_enum(JsonSource& s, const EnumInfo& info, int& out) {
  // A type other than string or object is refused with the enumeration's label as the expected
  // type.
  JsonType type;
  if (!s.peek(type)) return false;
  std::string name;
  if (type == JsonType::string) {
    if (!s.read_string(name)) return false;
    out = match_name(info, name);
    if (out < 0) return s.fail(unknown_variant(info));
    return true;
  }
  if (type != JsonType::object) return s.fail_type(type, info.label);
  if (!s.begin_object()) return false;
  bool have = false;
  // Object form: exactly one member whose key is a variant name and whose value is null; {} and
  // {"agent":null,"mcp":null} are both refused.
  if (!s.next_member(name, have)) return false;
  if (!have) return s.fail("expected a variant name, found an empty object");
  // The name is checked before the member's value, so {"bogus": 1} reports the unknown variant
  // rather than the non-null value.
  out = match_name(info, name);
  if (out < 0) return s.fail(unknown_variant(info));
  JsonType member_type;
  if (!s.peek(member_type)) return false;
  if (member_type != JsonType::null) return s.fail_type(member_type, "null for a unit variant");
  if (!s.read_null()) return false;
  // This second next_member call must report no member; when it does, it also consumes the closing
  // brace.
  if (!s.next_member(name, have)) return false;
  if (have) return s.fail("expected one member in the object form of an enumeration");
  return true;
}

// Wraps a message as the error alternative of an index result, leaving the offset and path of the
// ReadError at their defaults.
Result<int, ReadError> refused(std::string message) {
  ReadError error;
  error.message = std::move(message);
  return Result<int, ReadError>(boost::system::in_place_error, std::move(error));
}

// member is null for the string form, so the null-value check applies only to the object form.
Result<int, ReadError> variant_index(const EnumInfo& info, std::string_view name,
                                     const JsonValue* member) {
  int index = match_name(info, name);
  if (index < 0) return refused(unknown_variant(info));
  if (member != nullptr && !member->is_null()) return refused("expected null for a unit variant");
  return index;
}

Result<int, ReadError> from_value(const EnumInfo& info, const JsonValue& v) {
  if (v.is_string()) return variant_index(info, v.as_string(), nullptr);
  // A parsed object with any member count other than one is treated like any other non-string and
  // gets the invalid-type message, whereas the text reader names the empty or extra-member case.
  if (v.is_object() && v.size() == 1) {
    return variant_index(info, v.members()[0].name(), &v.members()[0].value);
  }
  return refused("invalid type, expected " + std::string(info.label));
}

template <class E>
Result<E, ReadError> as_enum(Result<int, ReadError>&& r) {
  // An error passes through unchanged; otherwise the index, which match_name has already bounded
  // by the table, is cast to the enumeration.
  if (!r) return Result<E, ReadError>(boost::system::in_place_error, std::move(r.error()));
  return static_cast<E>(*r);
}

template <class E>
bool read_as(JsonSource& s, const EnumInfo& info, E& out) {
  int index = 0;
  if (!read_enum(s, info, index)) return false;
  out = static_cast<E>(index);
  return true;
}

}  // namespace

// Each name function indexes its table by the enumerator's ordinal, which only works because the
// tables follow declaration order.
std::string_view client_kind_name(ClientKind v) noexcept {
  return kClientKinds[static_cast<std::size_t>(v)];
}
std::string_view client_mode_name(ClientMode v) noexcept {
  return kClientModes[static_cast<std::size_t>(v)];
}
std::string_view hosted_provider_name(HostedProvider v) noexcept {
  return kHostedProviders[static_cast<std::size_t>(v)];
}

std::optional<ClientKind> client_kind_from_name(std::string_view name) noexcept {
  int i = match_name(kClientKindInfo, name);
  return i < 0 ? std::nullopt : std::optional(static_cast<ClientKind>(i));
}
std::optional<ClientMode> client_mode_from_name(std::string_view name) noexcept {
  int i = match_name(kClientModeInfo, name);
  return i < 0 ? std::nullopt : std::optional(static_cast<ClientMode>(i));
}
std::optional<HostedProvider> hosted_provider_from_name(std::string_view name) noexcept {
  int i = match_name(kHostedProviderInfo, name);
  return i < 0 ? std::nullopt : std::optional(static_cast<HostedProvider>(i));
}

bool deserialize_client_kind(JsonSource& s, ClientKind& out) {
  return read_as(s, kClientKindInfo, out);
}
bool deserialize_client_mode(JsonSource& s, ClientMode& out) {
  return read_as(s, kClientModeInfo, out);
}
bool deserialize_hosted_provider(JsonSource& s, HostedProvider& out) {
  return read_as(s, kHostedProviderInfo, out);
}

Result<ClientKind, ReadError> client_kind_from_value(const JsonValue& v) {
  return as_enum<ClientKind>(from_value(kClientKindInfo, v));
}
Result<ClientMode, ReadError> client_mode_from_value(const JsonValue& v) {
  return as_enum<ClientMode>(from_value(kClientModeInfo, v));
}
Result<HostedProvider, ReadError> hosted_provider_from_value(const JsonValue& v) {
  return as_enum<HostedProvider>(from_value(kHostedProviderInfo, v));
}

Result<ClientKind, ReadError> client_kind_variant_index(std::string_view name,
                                                        const JsonValue* member) {
  return as_enum<ClientKind>(variant_index(kClientKindInfo, name, member));
}
Result<ClientMode, ReadError> client_mode_variant_index(std::string_view name,
                                                        const JsonValue* member) {
  return as_enum<ClientMode>(variant_index(kClientModeInfo, name, member));
}
Result<HostedProvider, ReadError> hosted_provider_variant_index(std::string_view name,
                                                                const JsonValue* member) {
  return as_enum<HostedProvider>(variant_index(kHostedProviderInfo, name, member));
}

// Writers always emit the bare string form, which every reader here accepts.
void write_field(JsonWriter& w, ClientKind v) {
  w.string_value(client_kind_name(v));
}
void write_field(JsonWriter& w, ClientMode v) {
  w.string_value(client_mode_name(v));
}
void write_field(JsonWriter& w, HostedProvider v) {
  w.string_value(hosted_provider_name(v));
}

JsonValue client_kind_to_value(ClientKind v) {
  return JsonValue::string(client_kind_name(v));
}

void put_client_entry(JsonValue& object, ClientKind v) {
  object.set("client", client_kind_to_value(v));
}

void put_mode_entry(JsonValue& object, ClientMode v) {
  object.set("mode", JsonValue::string(client_mode_name(v)));
}

void write_client_field_pretty(JsonWriter& w, ClientKind v) {
  w.key("client");
  write_field(w, v);
}

// Map keys arrive as decoded names, so only the bare name is matched; an unknown key fails the
// source with the same message as an unknown value.
bool map_key_from_name(JsonSource& s, std::string_view name, HostedProvider& out) {
  auto v = hosted_provider_from_name(name);
  if (!v) return s.fail(unknown_variant(kHostedProviderInfo));
  out = *v;
  return true;
}

}  // namespace vlq
