/*
 * Binds Selection and LocalSelection to the record machinery with every field required and unknown
 * keys refused. It also builds their JsonValue forms for the setup API and checks a local
 * selection. validate_local_selection checks the model first, then parses the base URL and accepts
 * only a narrow loopback http form. On success it returns the origin to connect to.
 */
#include "records/selection.hpp"

#include "base/url.hpp"
#include "records/record_form.hpp"

#include <string>

namespace vlq {

namespace {

constexpr FieldSpec kSelectionFields[] = {
    required_field<&Selection::provider>("provider"),
    required_field<&Selection::model>("model"),
    required_field<&Selection::client>("client"),
    required_field<&Selection::mode>("mode"),
};
constexpr RecordForm kSelectionForm{"Selection", kSelectionFields};

constexpr FieldSpec kLocalSelectionFields[] = {
    required_field<&LocalSelection::base_url>("base_url"),
    required_field<&LocalSelection::model>("model"),
    required_field<&LocalSelection::client>("client"),
};
constexpr RecordForm kLocalSelectionForm{"LocalSelection", kLocalSelectionFields};

}  // namespace

bool read_field(JsonSource& s, Selection& out) {
  return read_record(s, kSelectionForm, &out);
}
void write_field(JsonWriter& w, const Selection& v) {
  write_record(w, kSelectionForm, &v);
}
bool read_field(JsonSource& s, LocalSelection& out) {
  return read_record(s, kLocalSelectionForm, &out);
}
void write_field(JsonWriter& w, const LocalSelection& v) {
  write_record(w, kLocalSelectionForm, &v);
}

void put_text_entry(JsonValue& object, std::string_view key, std::string_view value) {
  object.set(key, JsonValue::string(value));
}

// The provider is written by its hosted name; the model, client and mode entries come from their
// own put_*_entry helpers.
JsonValue selection_to_value(const Selection& v) {
  JsonValue out = JsonValue::empty_object();
  put_text_entry(out, "provider", hosted_provider_name(v.provider));
  put_model_entry(out, v.model);
  put_client_entry(out, v.client);
  put_mode_entry(out, v.mode);
  return out;
}

JsonValue local_selection_to_value(const LocalSelection& v) {
  JsonValue out = JsonValue::empty_object();
  put_text_entry(out, "base_url", v.base_url);
  put_model_entry(out, v.model);
  put_client_entry(out, v.client);
  return out;
}

Result<std::string> validate_local_selection(const LocalSelection& v) {
  // The model is checked first, so a selection with both a bad model and a bad URL reports the
  // model message.
  if (auto model = validate_model(v.model); !model) return model.error();
  auto url = parse_url(v.base_url);
  if (!url) return Error::of(kLocalUrlUnparsableMessage);
  // Compared in the parser's serialised forms: every spelling of the two
  // loopback addresses passes, names never do, and a default port (80)
  // has already been dropped, so it counts as no port.
  const std::optional<std::string_view> host = url->host();
  const bool loopback = host && (*host == "127.0.0.1" || *host == "[::1]");
  if (!loopback || url->scheme() != "http" || !url->port() || url->path() != "/v1" ||
      !url->username().empty() || !url->password().empty() || url->query() || url->fragment()) {
    return Error::of(kLocalUrlRestrictedMessage);
  }
  std::string origin = "http://";
  origin += *host;
  origin += ':';
  origin += std::to_string(*url->port());
  return origin;
}

// Writes the key and then the record, so the caller must already be inside the enclosing object.
void write_local_selection_field_pretty(JsonWriter& w, const LocalSelection& v) {
  w.key("local_selection");
  write_field(w, v);
}

}  // namespace vlq
