#pragma once
// The JSON request bodies of the setup API, read in two steps:
//
//   auto text = co_await read_json_body_text(request);   // content type, limit
//   auto record = parse_json_body<T>(text->view());      // strict record rules
//
// The content type must be application/json or application/<x>+json
// (parameters allowed); the body is read under the request's body limit
// into wiping storage, since setup bodies carry secrets. Either step may
// refuse with an Error whose message is the whole standard plain-text answer
// and whose status is its status: 415 wrong content type, 413 body over the limit, 400 body
// unreadable, 400 not well-formed JSON (or text after the value), 422
// well-formed JSON that is not the record. Descriptions never quote the
// body's values.
//
// Most setup-API handlers answer any rejection with
// render_invalid_local_json_request(); the few that answer the standard
// rejection use render_json_body_rejection().

#include "base/result.hpp"
#include "base/secret_string.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "records/json_read.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vlq {

inline constexpr std::string_view kInvalidLocalJsonRequest =
    "Invalid local JSON request; secret values are never echoed";

inline constexpr std::string_view kExpectedJsonContentType =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBodyBufferFailure = "Failed to buffer the request body";
inline constexpr std::string_view kBodyLengthLimitExceeded = "length limit exceeded";
inline constexpr std::string_view kJsonSyntaxFailure = "Failed to parse the request body as JSON";
inline constexpr std::string_view kJsonDataFailure =
    "Failed to deserialize the JSON body into the target type";

// True for a media type of type "application" whose subtype is "json" or
// ends in "+json" (compared without regard to case), with well-formed
// parameters if any.
bool is_json_content_type(std::string_view value) noexcept;

// Checks the content type and reads the whole body under the request's
// body limit. Runs on the request's connection.
http::Awaitable<Result<SecretString>> read_json_body_text(http::Request& request);

namespace json_body_detail {
// The rejection for a text that T's reader refused; `tracked` re-reads it
// with key paths for the description.
Error rejection_for(std::string_view text, ReadError (*tracked)(std::string_view));

template <class T>
ReadError tracked_error(std::string_view text) {
  auto result = read_json_text_tracked<T>(text);
  if (result) return ReadError{"invalid input", {}, 0};
  return std::move(result).error();
}
}  // namespace json_body_detail

// Reads exactly one JSON value (only white space may follow) as T by T's
// strict rules.
template <class T>
Result<T> parse_json_body(std::string_view text) {
  auto result = read_json_text<T>(text);
  if (result) return std::move(*result);
  return json_body_detail::rejection_for(text, &json_body_detail::tracked_error<T>);
}

// The standard rejection: its status and text as "text/plain; charset=utf-8".
http::Response render_json_body_rejection(const Error& rejection);

// The setup API's answer to any refused body: 400 with
// kInvalidLocalJsonRequest as the JSON error.
http::Response render_invalid_local_json_request();

}  // namespace vlq
