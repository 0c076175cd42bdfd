#include "server/api_error.hpp"

#include "records/json_value.hpp"

#include <stdexcept>

namespace vlq {

namespace {

// The first capacity of an error body: room for the common messages, so
// that writing one costs a single allocation.
constexpr std::size_t kErrorBodyCapacity = 128;

http::Response error_answer(std::uint16_t status, std::string_view message) {
  std::string body;
  body.reserve(kErrorBodyCapacity);
  JsonWriter writer(body, JsonWriter::Style::compact);
  writer.begin_object();
  writer.key("error");
  writer.string_value(message);
  writer.end_object();
  http::Response response;
  response.status = status;
  response.headers.add("content-type", kJsonContentType);
  response.body = http::ResponseBody::bytes(std::move(body));
  return response;
}

}  // namespace

void throw_exception_from_error(const ApiError& error, const boost::source_location&) {
  throw std::logic_error("value() called on an error result: " + error.message);
}

http::Response render_api_error(ApiError error) {
  const ApiError consumed = std::move(error);
  return error_answer(consumed.status, consumed.message);
}

http::Response render_local_gateway_error(std::uint16_t status, std::string_view message) {
  return error_answer(status, message);
}

http::Response json_response(const JsonValue& value) {
  return json_text_response(write_json_compact(value));
}

http::Response json_text_response(std::string compact_json) {
  http::Response response;
  response.headers.add("content-type", kJsonContentType);
  response.body = http::ResponseBody::bytes(std::move(compact_json));
  return response;
}

http::Response plain_text_response(std::uint16_t status, std::string text) {
  http::Response response;
  response.status = status;
  response.headers.add("content-type", kPlainTextContentType);
  response.body = http::ResponseBody::bytes(std::move(text));
  return response;
}

}  // namespace vlq
