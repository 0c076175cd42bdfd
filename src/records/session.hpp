#pragma once
// The hosted service's session answers. Session (the account session) is
// read strictly from text. community::Session is read from a parsed value,
// ignores keys it does not know and carries the offering as the service
// describes it now; its envelope_key still refuses unknown keys. Values
// are not checked here.

#include "records/community_selection.hpp"
#include "records/json_read.hpp"

#include <cstdint>
#include <string>

namespace vlq {

struct EnvelopeKey {
  std::string kid;
  std::string suite;
  std::string public_key;

  friend bool operator==(const EnvelopeKey&, const EnvelopeKey&) = default;
};

struct Session {
  std::string tenant_id;
  std::string connection_id;
  std::string token_sha256;
  std::int64_t server_time = 0;
  std::string envelope_audience;
  std::uint64_t envelope_max_age_seconds = 0;
  EnvelopeKey envelope_key;

  friend bool operator==(const Session&, const Session&) = default;
};

namespace community {

struct Session {
  std::string tenant_id;
  std::string connection_id;
  std::string token_sha256;
  std::int64_t server_time = 0;
  std::string envelope_audience;
  std::uint64_t envelope_max_age_seconds = 0;
  EnvelopeKey envelope_key;
  Selection community;
};

}  // namespace community

bool read_field(JsonSource& s, EnvelopeKey& out);
bool read_field(JsonSource& s, Session& out);
bool read_field(JsonSource& s, community::Session& out);

// The account-session answer body (text entry point).
Result<Session, ReadError> read_session(std::string_view body);
// The community-session answer, already parsed.
Result<community::Session, ReadError> community_session_from_value(JsonValue&& value);
Result<EnvelopeKey, ReadError> envelope_key_from_value(JsonValue&& value);

}  // namespace vlq
