#pragma once
// What the setup API's handlers answer alike: the success objects several
// routes give, a handler's result as its answer, and the setup API's form
// of a failed exchange with the hosted service. Pure; any thread.

#include "base/result.hpp"
#include "base/secret_string.hpp"
#include "http/response.hpp"
#include "records/json_value.hpp"
#include "server/json_body.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vlq {

struct ProviderGatewayError;

// A setup body as T from the text read_json_body_text gave: any refusal,
// of the text or of the record, is the one 400 kInvalidLocalJsonRequest,
// which never repeats the body. The text is consumed (and wiped), so that
// a secret in the body has one working copy from here on: the record's.
template <class T>
Result<T> setup_body(Result<SecretString> text) {
  if (!text) return Error::of(kInvalidLocalJsonRequest, 400);
  auto body = parse_json_body<T>(text->view());
  if (!body) return Error::of(kInvalidLocalJsonRequest, 400);
  return body;
}

// {"ok":true}
JsonValue ok_reply();
// {"ok":true,"warning":…}: null without a warning, else its text.
JsonValue save_reply(const std::optional<std::string>& warning);

// The value with status 200, or the error through render_api_error.
http::Response answer(const Result<JsonValue>& result);

// A failed hosted exchange as the setup API answers it: its message, its
// status as hosted_error_status gives it, and never its retry-after value.
Error hosted_failure(const ProviderGatewayError& error);

}  // namespace vlq
