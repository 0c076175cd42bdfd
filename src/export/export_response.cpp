/*
 * Turns an export result into the route's answer: its error rendered on failure, otherwise the
 * file as compact JSON built in wiping storage.
 */
#include "export/export_response.hpp"

#include "records/json_write.hpp"
#include "server/api_error.hpp"

namespace vlq {

http::Response write_export_response(Result<ExportFile> result) {
  if (!result) return render_api_error(result.error());
  SecretString body;
  JsonWriter writer(body, JsonWriter::Style::compact);
  write_field(writer, *result);
  return json_secret_response(std::move(body));
}

}  // namespace vlq
