/*
 * Reads and writes community::Selection, converts it to and from JsonValue, checks its contents,
 * derives a Model from it and compares two selections. Reading only checks JSON types;
 * validate_community_offering then applies the content rules in a fixed order, and it uses
 * model_from_community_offering for the model rules. same_community_offering decides whether a
 * freshly fetched offering still matches the approved one.
 */
#include "records/community_selection.hpp"

#include "base/url.hpp"
#include "records/record_form.hpp"

#include <string>

namespace vlq {

namespace {

using community::Selection;

// Twenty entries; only context and max_output may be absent.
constexpr FieldSpec kFields[] = {
    required_field<&Selection::provider_id>("provider_id"),
    required_field<&Selection::endpoint_id>("endpoint_id"),
    required_field<&Selection::offering_id>("offering_id"),
    required_field<&Selection::material_revision_id>("material_revision_id"),
    required_field<&Selection::price_revision_id>("price_revision_id"),
    required_field<&Selection::privacy_revision_id>("privacy_revision_id"),
    required_field<&Selection::base_url>("base_url"),
    required_field<&Selection::auth_mode>("auth_mode"),
    required_field<&Selection::served_model_id>("served_model_id"),
    required_field<&Selection::profile>("profile"),
    required_field<&Selection::capabilities>("capabilities"),
    optional_field<&Selection::context>("context"),
    optional_field<&Selection::max_output>("max_output"),
    required_field<&Selection::privacy>("privacy"),
    required_field<&Selection::price>("price"),
    required_field<&Selection::provider_name>("provider_name"),
    required_field<&Selection::connection_id>("connection_id"),
    required_field<&Selection::tenant>("tenant"),
    required_field<&Selection::client>("client"),
    required_field<&Selection::mode>("mode"),
};
// Unknown keys are ignored, so extra keys in the service's answer do not fail the read.
constexpr RecordForm kForm{"Selection", kFields, UnknownKeys::ignore};

constexpr std::size_t kMaxIdentityBytes = 256;
constexpr std::size_t kMaxDestinationBytes = 2048;
constexpr std::size_t kMaxProviderNameBytes = 200;

// Accepts 1 to 256 bytes of ASCII letters, digits, underscore and hyphen; "prov-01" passes, while
// "prov.01" fails at the dot.
bool valid_identity(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdentityBytes) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

JsonValue optional_integer(const std::optional<std::uint64_t>& v) {
  // A limit that is none becomes a default JsonValue, so the key is still written.
  return v ? JsonValue::non_negative(*v) : JsonValue();
}

}  // namespace

bool read_field(JsonSource& s, community::Selection& out) {
  return read_record(s, kForm, &out);
}
void write_field(JsonWriter& w, const community::Selection& v) {
  write_record(w, kForm, &v);
}

Result<community::Selection, ReadError> community_selection_from_value(JsonValue&& value) {
  return read_json_value<community::Selection>(std::move(value));
}

// Every member is set, including the two limits; client and mode go through their own entry
// writers.
JsonValue community_selection_to_value(const community::Selection& v) {
  JsonValue out = JsonValue::empty_object();
  out.set("provider_id", JsonValue::string(v.provider_id));
  out.set("endpoint_id", JsonValue::string(v.endpoint_id));
  out.set("offering_id", JsonValue::string(v.offering_id));
  out.set("material_revision_id", JsonValue::string(v.material_revision_id));
  out.set("price_revision_id", JsonValue::string(v.price_revision_id));
  out.set("privacy_revision_id", JsonValue::string(v.privacy_revision_id));
  out.set("base_url", JsonValue::string(v.base_url));
  out.set("auth_mode", JsonValue::string(v.auth_mode));
  out.set("served_model_id", JsonValue::string(v.served_model_id));
  out.set("profile", JsonValue::string(v.profile));
  out.set("capabilities", v.capabilities);
  out.set("context", optional_integer(v.context));
  out.set("max_output", optional_integer(v.max_output));
  out.set("privacy", v.privacy);
  out.set("price", v.price);
  out.set("provider_name", JsonValue::string(v.provider_name));
  out.set("connection_id", JsonValue::string(v.connection_id));
  out.set("tenant", JsonValue::string(v.tenant));
  put_client_entry(out, v.client);
  put_mode_entry(out, v.mode);
  return out;
}

Result<void> validate_community_offering(const community::Selection& v) {
  // Only these eight identifiers get the identity rule; provider_name and the model id are checked
  // further down.
  for (const std::string* id :
       {&v.provider_id, &v.endpoint_id, &v.offering_id, &v.material_revision_id,
        &v.price_revision_id, &v.privacy_revision_id, &v.connection_id, &v.tenant}) {
    if (!valid_identity(*id)) return Error::of(kCommunityIdentityMessage);
  }
  auto url = parse_url(v.base_url);
  if (!url) return Error::of(kCommunityDestinationMessage);
  // Parsing drops an explicit 443 for https, so any port left is another one.
  if (url->scheme() != "https" || url->port() || !url->host() || !url->username().empty() ||
      !url->password().empty() || url->query() || url->fragment() ||
      v.base_url.size() > kMaxDestinationBytes ||
      (v.auth_mode != "bearer" && v.auth_mode != "none") || v.profile != COMMUNITY_PROFILE) {
    return Error::of(kCommunityUnsupportedMessage);
  }
  // The model rules run on the Model this offering stands for, and their error is returned
  // unchanged.
  if (auto model = validate_model(model_from_community_offering(v)); !model) return model.error();
  // The provider name must be 1 to 200 bytes; only its length is checked.
  if (v.provider_name.empty() || v.provider_name.size() > kMaxProviderNameBytes) {
    return Error::of(kCommunityProviderNameMessage);
  }
  return {};
}

Model model_from_community_offering(const community::Selection& v) {
  Model m;
  m.id = v.served_model_id;
  m.context = v.context;
  m.output = v.max_output;
  // Vision is always off; tool_call is set only when capabilities holds a boolean "tools", and
  // otherwise keeps Model's default.
  m.vision = false;
  if (const JsonValue* tools = v.capabilities.find("tools");
      tools && tools->kind() == JsonValue::Kind::boolean) {
    m.tool_call = tools->as_bool();
  }
  return m;
}

bool same_community_offering(const community::Selection& a, const community::Selection& b) {
  // Compares every member except provider_name and capabilities, so those two may change without
  // the offering counting as changed.
  return a.provider_id == b.provider_id && a.endpoint_id == b.endpoint_id &&
         a.offering_id == b.offering_id && a.material_revision_id == b.material_revision_id &&
         a.price_revision_id == b.price_revision_id &&
         a.privacy_revision_id == b.privacy_revision_id && a.base_url == b.base_url &&
         a.auth_mode == b.auth_mode && a.served_model_id == b.served_model_id &&
         a.profile == b.profile && a.context == b.context && a.max_output == b.max_output &&
         a.privacy == b.privacy && a.price == b.price && a.connection_id == b.connection_id &&
         a.tenant == b.tenant && a.client == b.client && a.mode == b.mode;
}

}  // namespace vlq
