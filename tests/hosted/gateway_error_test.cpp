/*
 * Checks how a provider gateway error becomes an HTTP answer. render_provider_gateway_error puts
 * the message into a JSON body, with the given status and an optional Retry-After.
 * hosted_error_status decides which upstream statuses an error answer keeps, and
 * ProviderGatewayError can serve as the error side of a Result.
 */
#include "hosted/gateway_error.hpp"

#include "http/response.hpp"
#include "support/table_row.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vlq {
namespace {

constexpr std::string_view kRejected =
    "VLQ account session was rejected; check consent, token revocation and account status. VLQ "
    "routing is free; no subscription is required";

TEST(RenderProviderGatewayError, StatusBodyAndRetryAfterAsGiven) {
  const struct {
    const char* name;
    std::string_view message;
    const char* retry_after;  // none when null
    std::uint16_t status;
    std::string body;
  } rows[] = {
      {"refused provider", "Only NVIDIA and Cerebras provider paths are accepted", nullptr, 404,
       R"({"error":"Only NVIDIA and Cerebras provider paths are accepted"})"},
      {"rejection with seconds", kRejected, "120", 429,
       R"({"error":")" + std::string(kRejected) + R"("})"},
      {"rejection with an HTTP-date", kRejected, "Wed, 21 Oct 2015 07:28:00 GMT", 503,
       R"({"error":")" + std::string(kRejected) + R"("})"},
  };
  for (const auto& row : rows) {
    // Retry-After is copied as given, whether seconds or an HTTP-date. The answer carries only
    // content-type and, when set, retry-after.
    ProviderGatewayError error{row.message, std::nullopt, row.status};
    if (row.retry_after != nullptr) error.retry_after = std::string(row.retry_after);
    const http::Response response = render_provider_gateway_error(std::move(error));
    EXPECT_EQ(response.status, row.status) << row.name;
    EXPECT_EQ(response.body.fixed_bytes(), row.body) << row.name;
    EXPECT_EQ(response.headers.first("content-type"), "application/json") << row.name;
    if (row.retry_after != nullptr) {
      EXPECT_EQ(response.headers.first("retry-after"), row.retry_after) << row.name;
    } else {
      EXPECT_FALSE(response.headers.contains("retry-after")) << row.name;
    }
    EXPECT_EQ(response.headers.size(), row.retry_after != nullptr ? 2u : 1u) << row.name;
  }
  // Built from a message and retry_after alone, the error takes status 502.
  EXPECT_EQ(render_provider_gateway_error({"x", {}}).status, 502);
}

// A refusal keeps the service's status, redirects included; only a status
// that an error answer cannot carry (a 304 has no body, a number past 599
// is no HTTP status, a 1xx is no final answer) becomes 502.
TEST(HostedErrorStatus, KeepsEveryStatusAnErrorAnswerCanCarry) {
  // Each row gives a name, an input status and the expected status. In these rows 304, 600, 999,
  // 101 and 199 become 502, and every other status, 300 to 599, is kept.
  const test::Row<std::uint16_t, std::uint16_t> rows[] = {
      {"300", 300, 300}, {"302", 302, 302}, {"303", 303, 303}, {"305", 305, 305},
      {"307", 307, 307}, {"399", 399, 399}, {"400", 400, 400}, {"401", 401, 401},
      {"429", 429, 429}, {"503", 503, 503}, {"599", 599, 599}, {"304", 304, 502},
      {"600", 600, 502}, {"999", 999, 502}, {"101", 101, 502}, {"199", 199, 502},
  };
  for (const auto& row : rows) EXPECT_EQ(hosted_error_status(row.input), row.expected) << row.name;
}

TEST(ProviderGatewayError, ServesAsTheErrorOfAResult) {
  // Calling value() on the failed Result throws std::logic_error instead of giving an int.
  Result<int, ProviderGatewayError> failed = ProviderGatewayError{kRejected, "30", 429};
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().retry_after, "30");
  EXPECT_THROW(static_cast<void>(failed.value()), std::logic_error);
}

}  // namespace
}  // namespace vlq
