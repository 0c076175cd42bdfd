/*
 * Builds the health answer by writing the ok, service and version members compactly, in that fixed
 * order, and wrapping them as a JSON response with the default status.
 */
#include "server/health.hpp"

#include "base/build_info.hpp"
#include "records/json_write.hpp"
#include "server/api_error.hpp"

namespace vlq {

http::Response report_health() {
  std::string body;
  JsonWriter writer(body, JsonWriter::Style::compact);
  writer.begin_object();
  writer.key("ok");
  writer.bool_value(true);
  writer.key("service");
  writer.string_value(kHealthServiceName);
  writer.key("version");
  writer.string_value(CONNECTOR_VERSION);
  writer.end_object();
  return json_text_response(std::move(body));
}

}  // namespace vlq
