#pragma once
// community::Selection: one Community Host offering exactly as the hosted
// service states it. Its readers skip unknown keys (syntax only); context
// and max_output are optional in the object form; the array form holds all
// twenty values. The record checks JSON types only: the rules on contents
// are validate_community_offering's.

#include "base/result.hpp"
#include "records/enums.hpp"
#include "records/json_value.hpp"
#include "records/model.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vlq {

class JsonWriter;

namespace community {

struct Selection {
  std::string provider_id;
  std::string endpoint_id;
  std::string offering_id;
  std::string material_revision_id;
  std::string price_revision_id;
  std::string privacy_revision_id;
  std::string base_url;
  std::string auth_mode;
  std::string served_model_id;
  std::string profile;
  JsonValue capabilities;
  std::optional<std::uint64_t> context;
  std::optional<std::uint64_t> max_output;
  JsonValue privacy;
  JsonValue price;
  std::string provider_name;
  std::string connection_id;
  std::string tenant;
  ClientKind client = ClientKind::claude_code;
  ClientMode mode = ClientMode::agent;

  friend bool operator==(const Selection&, const Selection&) = default;
};

}  // namespace community

bool read_field(JsonSource& s, community::Selection& out);
// Declaration order, context and max_output as null when none.
void write_field(JsonWriter& w, const community::Selection& v);

// The parsed-value reader (the offering inside a community session answer).
Result<community::Selection, ReadError> community_selection_from_value(JsonValue&& value);
// All twenty members, keys in byte order, limits null when none.
JsonValue community_selection_to_value(const community::Selection& v);

inline constexpr std::string_view kCommunityIdentityMessage = "Invalid community contract identity";
inline constexpr std::string_view kCommunityDestinationMessage = "Invalid community destination";
inline constexpr std::string_view kCommunityUnsupportedMessage =
    "Unsupported community destination, authentication or profile";
inline constexpr std::string_view kCommunityProviderNameMessage = "Invalid provider name";

inline constexpr std::string_view COMMUNITY_PROFILE = "vlq.chat.v1";

// Whether an offering is acceptable at all; the first failing rule gives
// its message.
Result<void> validate_community_offering(const community::Selection& v);
// The Model an offering stands for.
Model model_from_community_offering(const community::Selection& v);
// Whether a fetched offering is still the one approved: every field but
// provider_name and capabilities, JSON values compared with number classes.
bool same_community_offering(const community::Selection& expected,
                             const community::Selection& fetched);

}  // namespace vlq
