#pragma once
// Settings: the whole content of settings.json; it holds references to
// credentials (Binding), never a secret. CommunitySaved: one saved
// community connection. Reading is strict (unknown keys refused except
// inside an offering); writing gives the exact indented file form.

#include "base/result.hpp"
#include "records/binding.hpp"
#include "records/community_selection.hpp"
#include "records/enums.hpp"
#include "records/json_read.hpp"
#include "records/selection.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vlq {

class JsonWriter;

struct CommunitySaved {
  community::Selection selection;
  Binding account;
  std::optional<Binding> provider_key;

  friend bool operator==(const CommunitySaved&, const CommunitySaved&) = default;
};

using ProviderKeys = std::map<HostedProvider, Binding>;      // nvidia before cerebras
using CommunityMap = std::map<std::string, CommunitySaved>;  // offering ids in byte order

struct Settings {
  std::uint8_t version = 0;
  std::uint16_t port = 0;
  ProviderKeys provider_keys;
  Binding local_auth;
  std::optional<Binding> account;
  std::optional<Selection> selection;
  std::optional<LocalSelection> local_selection;
  std::optional<Binding> local_api_key;
  std::optional<std::string> processing_consent_revision;
  CommunityMap community;

  friend bool operator==(const Settings&, const Settings&) = default;
};

bool read_field(JsonSource& s, CommunitySaved& out);
void write_field(JsonWriter& w, const CommunitySaved& v);
bool read_field(JsonSource& s, Settings& out);
void write_field(JsonWriter& w, const Settings& v);

// The settings file text: one JSON value, whitespace around it, nothing else.
Result<Settings, ReadError> deserialize_settings(std::string_view text);
// The indented file form, two spaces per level, no final line break.
std::string encode_settings_file(const Settings& settings);

Settings clone_settings(const Settings& s);
CommunitySaved clone_community_saved(const CommunitySaved& c);

}  // namespace vlq
