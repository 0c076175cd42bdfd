/*
 * Pins the exact bytes, status and headers of the JSON responses. render_api_error and
 * json_error_response must give the same compact body for the same message, escaping only what
 * JSON requires. json_response must write object keys in byte order.
 */
#include "server/api_error.hpp"

#include "records/json_value.hpp"

#include <gtest/gtest.h>

namespace vlq {
namespace {

TEST(RenderApiError, BodiesAreCompactJsonByteForByte) {
  struct Row {
    const char* name;
    std::string message;
    std::string body;
  } rows[] = {
      {"refused origin", "Cross-origin requests are not accepted",
       R"({"error":"Cross-origin requests are not accepted"})"},
      {"empty", "", R"({"error":""})"},
      {"quote and backslash", "say \"no\" \\ here", R"({"error":"say \"no\" \\ here"})"},
      {"control bytes", "a\nb\tc\x01\x1f\x7f", "{\"error\":\"a\\nb\\tc\\u0001\\u001f\x7f\"}"},
      {"non-ASCII stays raw",
       "16\xe2\x80\x93"
       "4096 offering\xe2\x80\x99s",
       "{\"error\":\"16\xe2\x80\x93"
       "4096 offering\xe2\x80\x99s\"}"},
      {"slash unescaped", "a/b", R"({"error":"a/b"})"},
  };
  for (const auto& row : rows) {
    http::Response response = render_api_error({row.message, 400});
    EXPECT_EQ(response.body.fixed_bytes(), row.body) << row.name;
    http::Response twin = json_error_response(400, row.message);
    EXPECT_EQ(twin.body.fixed_bytes(), row.body) << row.name;
  }
  // 10 bytes of {"error":" plus the 38-byte message plus the closing "} make 50.
  EXPECT_EQ(
      render_api_error({"Cross-origin requests are not accepted", 403}).body.fixed_bytes().size(),
      50u);
}

TEST(RenderApiError, StatusAndOneContentTypeOnly) {
  for (std::uint16_t status : {400, 401, 403, 429, 501, 502}) {
    http::Response response = render_api_error({"x", status});
    EXPECT_EQ(response.status, status);
    ASSERT_EQ(response.headers.size(), 1u) << status;  // no retry-after, nothing else
    EXPECT_EQ(response.headers.first("content-type"), "application/json");
  }
  // An error that names no status is the program's own failure.
  EXPECT_EQ(render_api_error({"x", 0}).status, 500);
}

TEST(JsonResponse, SuccessIsCompactWithKeysInByteOrder) {
  JsonValue value;
  value.set("warning", nullptr);
  value.set("ok", JsonValue::boolean(true));
  value.set("Zed", JsonValue::string("a b"));
  http::Response response = json_response(value);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.first("content-type"), "application/json");
  // Inserted as warning, ok, Zed but written Zed first: "Z" (0x5A) sorts before any lower-case
  // letter, so the order follows the bytes, not insertion or letter case.
  EXPECT_EQ(response.body.fixed_bytes(), R"({"Zed":"a b","ok":true,"warning":null})");
}

}  // namespace
}  // namespace vlq
