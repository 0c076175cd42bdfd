/*
 * Maps Settings and CommunitySaved onto RecordForms and gives the text entry points.
 * deserialize_settings reads strict JSON text, and encode_settings_file writes the indented file
 * form. Every Settings field after local_auth is optional_defaulted or defaulted. The shortest
 * accepted array form therefore has four elements: version, port, provider_keys and local_auth.
 * provider_keys and community fall back to empty maps when not given.
 */
#include "records/settings.hpp"

#include "records/record_form.hpp"

namespace vlq {

namespace {

constexpr FieldSpec kCommunitySavedFields[] = {
    required_field<&CommunitySaved::selection>("selection"),
    required_field<&CommunitySaved::account>("account"),
    optional_field<&CommunitySaved::provider_key>("provider_key"),
};
// provider_key keeps the default write_null, so a saved connection without one is written with
// "provider_key": null.
constexpr RecordForm kCommunitySavedForm{"CommunitySaved", kCommunitySavedFields};

// Absent optional members: account, selection and the consent revision are
// written as null; local_selection and local_api_key are left out.
constexpr FieldSpec kSettingsFields[] = {
    required_field<&Settings::version>("version"),
    required_field<&Settings::port>("port"),
    defaulted_field<&Settings::provider_keys, &empty_default<ProviderKeys>>("provider_keys"),
    required_field<&Settings::local_auth>("local_auth"),
    optional_defaulted_field<&Settings::account>("account"),
    optional_defaulted_field<&Settings::selection>("selection"),
    optional_defaulted_field<&Settings::local_selection>("local_selection", WhenNone::omit),
    optional_defaulted_field<&Settings::local_api_key>("local_api_key", WhenNone::omit),
    optional_defaulted_field<&Settings::processing_consent_revision>("processing_consent_revision"),
    defaulted_field<&Settings::community, &empty_default<CommunityMap>>("community"),
};
constexpr RecordForm kSettingsForm{"Settings", kSettingsFields};

}  // namespace

bool read_field(JsonSource& s, CommunitySaved& out) {
  return read_record(s, kCommunitySavedForm, &out);
}
void write_field(JsonWriter& w, const CommunitySaved& v) {
  write_record(w, kCommunitySavedForm, &v);
}
bool read_field(JsonSource& s, Settings& out) {
  return read_record(s, kSettingsForm, &out);
}
void write_field(JsonWriter& w, const Settings& v) {
  write_record(w, kSettingsForm, &v);
}

Result<Settings, ReadError> deserialize_settings(std::string_view text) {
  return read_json_text<Settings>(text);
}

// Writes through the same kSettingsForm as the reader, so the file round-trips field for field.
std::string encode_settings_file(const Settings& settings) {
  return write_json_indented(settings);
}

Settings clone_settings(const Settings& s) {
  return s;
}

CommunitySaved clone_community_saved(const CommunitySaved& c) {
  return c;
}

}  // namespace vlq
