/*
 * Checks the two fixed answers: the health report's exact JSON with the build's version, and the
 * setup page served straight from the constant document, along with the shape that document must
 * keep.
 */
#include "server/health.hpp"
#include "server/setup_page.hpp"

#include "base/build_info.hpp"

#include <gtest/gtest.h>

namespace vlq {
namespace {

TEST(ReportHealth, ThreeMembersInOrderWithoutSpaces) {
  http::Response response = report_health();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.first("content-type"), "application/json");
  // Compared as exact bytes, so any reordered member or added space fails.
  EXPECT_EQ(response.body.fixed_bytes(), R"({"ok":true,"service":"vlq-connector","version":")" +
                                             std::string(CONNECTOR_VERSION) + R"("})");
}

TEST(ServeSetupPage, TheConstantDocumentWithoutCopy) {
  http::Response response = serve_setup_page();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.first("content-type"), "text/html;charset=utf-8");
  // Equal data pointers show the body refers to the constant document's storage rather than a
  // copy.
  EXPECT_EQ(response.body.fixed_bytes().data(), setup_page_document().data());
  EXPECT_EQ(response.body.fixed_bytes().size(), setup_page_document().size());
}

TEST(ServeSetupPage, DocumentShape) {
  const std::string_view page = setup_page_document();
  EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"en\">\n<meta charset=\"utf-8\">"));
  EXPECT_NE(page.find("<title>Velquist Connector</title>"), std::string_view::npos);
  EXPECT_TRUE(page.ends_with("</html>\n"));
  // No body or form element and no leftover template braces may appear.
  EXPECT_EQ(page.find("<body"), std::string_view::npos);
  EXPECT_EQ(page.find("<form"), std::string_view::npos);
  EXPECT_EQ(page.find("{{"), std::string_view::npos);
  // The hosted web application's address, and the same without the scheme.
  const std::string app = std::string(SERVICE_BASE_URL) + "/app";
  const std::string text = app.substr(app.find("://") + 3);
  EXPECT_NE(
      page.find("<a href=\"" + app + "\" target=\"_blank\" rel=\"noreferrer\">" + text + "</a>"),
      std::string_view::npos);
  // Texts with curly apostrophes and dashes are kept as UTF-8.
  EXPECT_NE(page.find("Selected offering\xe2\x80\x99s bearer credential (only if required)"),
            std::string_view::npos);
  EXPECT_NE(page.find("TEST GATEWAY \xe2\x80\x94 this process"), std::string_view::npos);
}

}  // namespace
}  // namespace vlq
