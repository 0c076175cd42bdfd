/*
 * Declares, for each setup-route body, a constant table of its fields and a RecordForm that pairs
 * that table with the record's name, then gives each body type a read_field overload that hands
 * its form and the target object to read_record and returns the result. All tables and forms are
 * constexpr in an unnamed namespace, so the file holds no mutable state, and adding a body means
 * adding a table, a form and one overload.
 */
#include "records/setup_bodies.hpp"

#include "records/record_form.hpp"

namespace vlq {

namespace {

// Each entry binds a member pointer to the key string given as its argument. All three fields here
// are declared with required_field, so the consent flag and its revision stand on the same footing
// as the document itself.
constexpr FieldSpec kImportRequestFields[] = {
    required_field<&ImportRequest::document>("document"),
    required_field<&ImportRequest::accepted_gateway_processing>("accepted_gateway_processing"),
    required_field<&ImportRequest::processing_consent_revision>("processing_consent_revision"),
};
// Each form pairs the record's name, which repeats the struct's name rather than the route, with
// the field table declared just above it.
constexpr RecordForm kImportRequestForm{"ImportRequest", kImportRequestFields};

constexpr FieldSpec kAccountSecretFields[] = {
    required_field<&AccountSecret::secret>("secret"),
    required_field<&AccountSecret::accepted_gateway_processing>("accepted_gateway_processing"),
    required_field<&AccountSecret::processing_consent_revision>("processing_consent_revision"),
};
constexpr RecordForm kAccountSecretForm{"AccountSecret", kAccountSecretFields};

// LocalConfig is the only body here with no required field: selection uses optional_field and
// api_key uses optional_defaulted_field, which fits the header's rule that either one may be
// absent.
constexpr FieldSpec kLocalConfigFields[] = {
    optional_field<&LocalConfig::selection>("selection"),
    optional_defaulted_field<&LocalConfig::api_key>("api_key"),
};
constexpr RecordForm kLocalConfigForm{"LocalConfig", kLocalConfigFields};

constexpr FieldSpec kDisconnectFields[] = {required_field<&Disconnect::local_only>("local_only")};
constexpr RecordForm kDisconnectForm{"Disconnect", kDisconnectFields};

constexpr FieldSpec kRemoveProviderFields[] = {
    required_field<&RemoveProvider::provider>("provider")};
constexpr RecordForm kRemoveProviderForm{"RemoveProvider", kRemoveProviderFields};

constexpr FieldSpec kProviderSecretFields[] = {
    required_field<&ProviderSecret::provider>("provider"),
    required_field<&ProviderSecret::secret>("secret"),
};
constexpr RecordForm kProviderSecretForm{"ProviderSecret", kProviderSecretFields};

// The community bodies live in namespace community, so their member pointers are qualified here
// while their forms carry the short names Import, Pick, Remove and Key.
constexpr FieldSpec kImportFields[] = {
    required_field<&community::Import::document>("document"),
    required_field<&community::Import::accepted>("accepted"),
};
constexpr RecordForm kImportForm{"Import", kImportFields};

constexpr FieldSpec kPickFields[] = {required_field<&community::Pick::offering_id>("offering_id")};
constexpr RecordForm kPickForm{"Pick", kPickFields};

constexpr FieldSpec kRemoveFields[] = {
    required_field<&community::Remove::offering_id>("offering_id"),
    required_field<&community::Remove::local_only>("local_only"),
};
constexpr RecordForm kRemoveForm{"Remove", kRemoveFields};

constexpr FieldSpec kKeyFields[] = {
    required_field<&community::Key::offering_id>("offering_id"),
    required_field<&community::Key::secret>("secret"),
};
constexpr RecordForm kKeyForm{"Key", kKeyFields};

}  // namespace

// Each overload only forwards: the form decides which fields are read and how, and the bool
// returned is read_record's result unchanged.
bool read_field(JsonSource& s, ImportRequest& out) {
  return read_record(s, kImportRequestForm, &out);
}
bool read_field(JsonSource& s, AccountSecret& out) {
  return read_record(s, kAccountSecretForm, &out);
}
bool read_field(JsonSource& s, LocalConfig& out) {
  return read_record(s, kLocalConfigForm, &out);
}
bool read_field(JsonSource& s, Disconnect& out) {
  return read_record(s, kDisconnectForm, &out);
}
bool read_field(JsonSource& s, RemoveProvider& out) {
  return read_record(s, kRemoveProviderForm, &out);
}
bool read_field(JsonSource& s, ProviderSecret& out) {
  return read_record(s, kProviderSecretForm, &out);
}
bool read_field(JsonSource& s, community::Import& out) {
  return read_record(s, kImportForm, &out);
}
bool read_field(JsonSource& s, community::Pick& out) {
  return read_record(s, kPickForm, &out);
}
bool read_field(JsonSource& s, community::Remove& out) {
  return read_record(s, kRemoveForm, &out);
}
bool read_field(JsonSource& s, community::Key& out) {
  return read_record(s, kKeyForm, &out);
}

}  // namespace vlq
