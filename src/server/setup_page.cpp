/*
 * Answers 200 with the HTML content type and the compiled document as a constant body.
 */
#include "server/setup_page.hpp"

namespace vlq {

http::Response serve_setup_page() {
  http::Response response;
  response.headers.add("content-type", kSetupPageContentType);
  response.body = http::ResponseBody::constant(setup_page_document());
  return response;
}

}  // namespace vlq
