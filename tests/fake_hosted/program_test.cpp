// The fake hosted service as the program that tests outside the C++ suite
// start: it tells its port and is scripted through its control calls.

#include "base/crypto.hpp"
#include "records/session.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>

namespace vlq::test {
namespace {

const std::string kProgram = VLQ_FAKE_HOSTED_BIN;

RawResponse call(std::uint16_t port, std::string_view method, std::string_view target,
                 std::string_view body, std::string_view extra = {}) {
  RawClient client(port);
  std::string headers(extra);
  if (!body.empty()) {
    headers +=
        "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
  }
  EXPECT_TRUE(client.send(simple_request(method, target, port, headers) + std::string(body)));
  return client.read_response().value_or(RawResponse{});
}

TEST(FakeHostedProgram, PrintsItsPortAndAnswersControlCalls) {
  Process program(kProgram, {});
  const std::string line = program.wait_for_lines(1);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex("port ([0-9]+)\n"))) << line;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));

  const RawResponse added =
      call(port, "POST", "/_fake/accounts",
           R"({"token":"vq_program-token-012345","tenant_id":"t-9","connection_id":"c-9"})");
  EXPECT_EQ(added.status, 200);
  EXPECT_EQ(added.body, R"({"ok":true})");
  EXPECT_EQ(call(port, "POST", "/_fake/accounts", R"({"token":"vq_x"})").status, 400);

  const RawResponse session = call(port, "GET", "/api/connect/session", {},
                                   "authorization: Bearer vq_program-token-012345\r\n");
  ASSERT_EQ(session.status, 200);
  auto parsed = read_session(session.body);
  ASSERT_TRUE(parsed) << session.body;
  EXPECT_EQ(parsed->tenant_id, "t-9");
  EXPECT_EQ(parsed->token_sha256, sha256_hex("vq_program-token-012345"));

  // Control calls are not recorded; the session request is.
  const RawResponse recorded = call(port, "GET", "/_fake/requests", {});
  EXPECT_EQ(recorded.status, 200);
  EXPECT_NE(recorded.body.find(R"("endpoint":"account_session")"), std::string::npos);
  EXPECT_EQ(recorded.body.find("/_fake/"), std::string::npos);

  // With recording off, requests are still served but leave no record.
  auto session_records = [&] {
    const std::string body = call(port, "GET", "/_fake/requests", {}).body;
    std::size_t n = 0;
    for (auto at = body.find(R"("endpoint":"account_session")"); at != std::string::npos;
         at = body.find(R"("endpoint":"account_session")", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(call(port, "POST", "/_fake/recording", R"({"keep":"no"})").status, 400);
  EXPECT_EQ(call(port, "POST", "/_fake/recording", R"({"keep":false})").status, 200);
  EXPECT_EQ(call(port, "GET", "/api/connect/session", {},
                 "authorization: Bearer vq_program-token-012345\r\n")
                .status,
            200);
  EXPECT_EQ(session_records(), 1u);
  EXPECT_EQ(call(port, "POST", "/_fake/recording", R"({"keep":true})").status, 200);
  call(port, "GET", "/api/connect/session", {},
       "authorization: Bearer vq_program-token-012345\r\n");
  EXPECT_EQ(session_records(), 2u);

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
}

}  // namespace
}  // namespace vlq::test
