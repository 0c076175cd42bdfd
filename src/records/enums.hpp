#pragma once
// The three unit enumerations of the records. Each value is written as the
// bare name of its variant; readers also accept the one-member object form
// {"<name>": null} (which takes one nesting level in text) and refuse
// everything else. Names match byte for byte, case-sensitively. Values are
// ordered by ordinal, which is also the order of map keys.

#include "base/result.hpp"
#include "records/json_read.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace vlq {

class JsonWriter;

enum class ClientKind : std::uint8_t { claude_code, codex_toml, hermes };
enum class ClientMode : std::uint8_t { agent, mcp };
enum class HostedProvider : std::uint8_t { nvidia, cerebras };

std::string_view client_kind_name(ClientKind v) noexcept;
std::string_view client_mode_name(ClientMode v) noexcept;
std::string_view hosted_provider_name(HostedProvider v) noexcept;

// Name matchers: the variant a decoded text names, if any.
std::optional<ClientKind> client_kind_from_name(std::string_view name) noexcept;
std::optional<ClientMode> client_mode_from_name(std::string_view name) noexcept;
std::optional<HostedProvider> hosted_provider_from_name(std::string_view name) noexcept;

// Readers at the position of any entry point's source. The key-path entry
// point uses the same readers over a tracking source.
bool deserialize_client_kind(JsonSource& s, ClientKind& out);
bool deserialize_client_mode(JsonSource& s, ClientMode& out);
bool deserialize_hosted_provider(JsonSource& s, HostedProvider& out);
inline bool read_field(JsonSource& s, ClientKind& out) {
  return deserialize_client_kind(s, out);
}
inline bool read_field(JsonSource& s, ClientMode& out) {
  return deserialize_client_mode(s, out);
}
inline bool read_field(JsonSource& s, HostedProvider& out) {
  return deserialize_hosted_provider(s, out);
}

// Readers of a parsed value (the string, or the one-member object whose value is null).
Result<ClientKind, ReadError> client_kind_from_value(const JsonValue& v);
Result<ClientMode, ReadError> client_mode_from_value(const JsonValue& v);
Result<HostedProvider, ReadError> hosted_provider_from_value(const JsonValue& v);

// Matches a name and, for the one-member object form, its member value
// (null pointer when the value was a plain string).
Result<ClientKind, ReadError> client_kind_variant_index(std::string_view name,
                                                        const JsonValue* member);
Result<ClientMode, ReadError> client_mode_variant_index(std::string_view name,
                                                        const JsonValue* member);
Result<HostedProvider, ReadError> hosted_provider_variant_index(std::string_view name,
                                                                const JsonValue* member);

// Writers: the name as a JSON string.
void write_field(JsonWriter& w, ClientKind v);
void write_field(JsonWriter& w, ClientMode v);
void write_field(JsonWriter& w, HostedProvider v);

JsonValue client_kind_to_value(ClientKind v);
// Set "client" / "mode" of an object under construction, replacing any.
void put_client_entry(JsonValue& object, ClientKind v);
void put_mode_entry(JsonValue& object, ClientMode v);
// The member "client" in the indented settings writer.
void write_client_field_pretty(JsonWriter& w, ClientKind v);

// Map keys of HostedProvider (the provider_keys map of the settings).
bool map_key_from_name(JsonSource& s, std::string_view name, HostedProvider& out);
inline std::string_view map_key_name(HostedProvider v) noexcept {
  return hosted_provider_name(v);
}

}  // namespace vlq
