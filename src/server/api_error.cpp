#include "server/api_error.hpp"

#include "records/json_value.hpp"

namespace vlq {

namespace {

// The first capacity of an error body: room for the common messages, so
// that writing one costs a single allocation.
constexpr std::size_t kErrorBodyCapacity = 128;

}  // namespace

http::Response json_error_response(std::uint16_t status, std::string_view message) {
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

http::Response render_api_error(const Error& error) {
  // An error that names no status is a failure of the program itself.
  return json_error_response(error.status != 0 ? error.status : 500, error.message);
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

http::Response json_secret_response(SecretString compact_json) {
  http::Response response;
  response.headers.add("content-type", kJsonContentType);
  response.body = http::ResponseBody::secret(std::move(compact_json));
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
