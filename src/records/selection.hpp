#pragma once
// Selection: the hosted choice (provider, model, client, mode).
// LocalSelection: the local choice (loopback base URL, model, client).
// Every field is required and unknown keys are refused.

#include "base/result.hpp"
#include "records/enums.hpp"
#include "records/model.hpp"

#include <string>
#include <string_view>

namespace vlq {

class JsonWriter;

struct Selection {
  HostedProvider provider = HostedProvider::nvidia;
  Model model;
  ClientKind client = ClientKind::claude_code;
  ClientMode mode = ClientMode::agent;

  friend bool operator==(const Selection&, const Selection&) = default;
};

struct LocalSelection {
  std::string base_url;  // as the user entered it
  Model model;
  ClientKind client = ClientKind::claude_code;

  friend bool operator==(const LocalSelection&, const LocalSelection&) = default;
};

bool read_field(JsonSource& s, Selection& out);
void write_field(JsonWriter& w, const Selection& v);
bool read_field(JsonSource& s, LocalSelection& out);
void write_field(JsonWriter& w, const LocalSelection& v);

// Value forms for the setup API's answers (keys in byte order).
void put_text_entry(JsonValue& object, std::string_view key, std::string_view value);
JsonValue selection_to_value(const Selection& v);
JsonValue local_selection_to_value(const LocalSelection& v);

// The member "local_selection" in the indented settings writer.
void write_local_selection_field_pretty(JsonWriter& w, const LocalSelection& v);

inline constexpr std::string_view kLocalUrlUnparsableMessage =
    "Enter the local model server's OpenAI or Anthropic-compatible /v1 URL";
inline constexpr std::string_view kLocalUrlRestrictedMessage =
    "Local inference is restricted to an explicit 127.0.0.1 or [::1] HTTP URL ending in /v1; "
    "hostnames, remote and LAN hosts are not accepted";

// Accepts only a plain http URL on 127.0.0.1 or [::1] with an explicit port
// and the path /v1 (after WHATWG parsing), with a valid model; gives the
// endpoint's origin ("http://127.0.0.1:1234").
Result<std::string> validate_local_selection(const LocalSelection& v);

}  // namespace vlq
