/*
 * Declares the record forms for the hosted session answers and exposes their entry points.
 * read_session parses text into the account Session. The community session and the envelope key
 * are read from an already parsed JsonValue. Every field is required in all three forms. Only the
 * community session form ignores unknown keys, and that setting applies to its own level alone.
 */
#include "records/session.hpp"

#include "records/record_form.hpp"

namespace vlq {

namespace {

constexpr FieldSpec kEnvelopeKeyFields[] = {
    required_field<&EnvelopeKey::kid>("kid"),
    required_field<&EnvelopeKey::suite>("suite"),
    required_field<&EnvelopeKey::public_key>("public_key"),
};
// Both session forms read their nested envelope_key through this form, so an extra key inside it
// fails even under the community form.
constexpr RecordForm kEnvelopeKeyForm{"EnvelopeKey", kEnvelopeKeyFields};

constexpr FieldSpec kSessionFields[] = {
    required_field<&Session::tenant_id>("tenant_id"),
    required_field<&Session::connection_id>("connection_id"),
    required_field<&Session::token_sha256>("token_sha256"),
    required_field<&Session::server_time>("server_time"),
    required_field<&Session::envelope_audience>("envelope_audience"),
    required_field<&Session::envelope_max_age_seconds>("envelope_max_age_seconds"),
    required_field<&Session::envelope_key>("envelope_key"),
};
constexpr RecordForm kSessionForm{"Session", kSessionFields};

using CommunitySession = community::Session;
constexpr FieldSpec kCommunitySessionFields[] = {
    required_field<&CommunitySession::tenant_id>("tenant_id"),
    required_field<&CommunitySession::connection_id>("connection_id"),
    required_field<&CommunitySession::token_sha256>("token_sha256"),
    required_field<&CommunitySession::server_time>("server_time"),
    required_field<&CommunitySession::envelope_audience>("envelope_audience"),
    required_field<&CommunitySession::envelope_max_age_seconds>("envelope_max_age_seconds"),
    required_field<&CommunitySession::envelope_key>("envelope_key"),
    required_field<&CommunitySession::community>("community"),
};
// Named "Session" like the account form, so errors from either give the same "struct Session"
// label.
constexpr RecordForm kCommunitySessionForm{"Session", kCommunitySessionFields, UnknownKeys::ignore};

}  // namespace

bool read_field(JsonSource& s, EnvelopeKey& out) {
  return read_record(s, kEnvelopeKeyForm, &out);
}
bool read_field(JsonSource& s, Session& out) {
  return read_record(s, kSessionForm, &out);
}
bool read_field(JsonSource& s, community::Session& out) {
  return read_record(s, kCommunitySessionForm, &out);
}

// Text entry point; parsing and shape failures both come back as ReadError.
Result<Session, ReadError> read_session(std::string_view body) {
  return read_json_text<Session>(body);
}

// Takes the parsed value by rvalue reference and moves it into the reader, so the caller hands
// over the tree.
Result<community::Session, ReadError> community_session_from_value(JsonValue&& value) {
  return read_json_value<community::Session>(std::move(value));
}

Result<EnvelopeKey, ReadError> envelope_key_from_value(JsonValue&& value) {
  return read_json_value<EnvelopeKey>(std::move(value));
}

}  // namespace vlq
