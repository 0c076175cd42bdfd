#pragma once
// The answers the local server writes itself, in one place per kind:
// errors as the JSON object {"error": message}, successes as one compact
// JSON value, and the few plain-text refusals of the request plumbing.
//
// None of these functions fails; each returns a complete response with one
// content-type field and its body. Pure; any thread.

#include "base/result.hpp"
#include "base/secret_string.hpp"
#include "http/response.hpp"
#include "records/json_write.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vlq {

class JsonValue;

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";

// The error of a setup-API handler or a request guard: its status (500 when
// it has none) and {"error": message} in compact JSON.
http::Response render_api_error(const Error& error);

// The same answer for a fixed text.
http::Response json_error_response(std::uint16_t status, std::string_view message);

// The JSON success answer: status 200, the value in compact JSON.
http::Response json_response(const JsonValue& value);
// The same for JSON text already written compactly.
http::Response json_text_response(std::string compact_json);
// The same for JSON text that holds a secret, answered from wiping storage.
http::Response json_secret_response(SecretString compact_json);
// The same for a record written from its declared type.
template <class T>
http::Response json_record_response(const T& record) {
  return json_text_response(write_json_compact(record));
}

// A plain-text answer ("text/plain; charset=utf-8").
http::Response plain_text_response(std::uint16_t status, std::string text);

}  // namespace vlq
