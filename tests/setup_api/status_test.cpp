#include "setup_api/status.hpp"

#include "store/credential_store.hpp"
#include "support/app_fixture.hpp"

#include <string>

namespace vlq {
namespace {

using test::Fault;
using test::kLocalSecret;
using test::VaultOp;

const std::string kKey = "runtime-key-000000001";
const std::string kSelection =
    R"({"base_url":"http://127.0.0.1:8080/v1","model":{"id":"local-model"},"client":"hermes"})";

using StatusTest = test::AppFixture;

TEST_F(StatusTest, ReportsWhatIsSavedAndNoSecret) {
  auto fresh = api("GET", "/api/status", "", "");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(
      fresh.body,
      R"({"account_available":false,"local_api_key_available":false,"local_selection":null,)"
      R"("origin":")" +
          std::string(SERVICE_BASE_URL) +
          R"(","preview":null,"providers":{"cerebras":false,"nvidia":false},"selection":null,)"
          R"("test_gateway":false,"version":"0.3.0"})");

  ASSERT_EQ(save_local(R"({"selection":)" + kSelection + R"(,"api_key":")" + kKey + R"("})").status,
            200);
  auto with_local = api("GET", "/api/status", "", "");
  EXPECT_NE(
      with_local.body.find(
          R"("local_api_key_available":true,"local_selection":{"base_url":"http://127.0.0.1:8080/v1","client":"hermes","model":{"id":"local-model"}})"),
      std::string::npos)
      << with_local.body;
  EXPECT_EQ(with_local.body.find(kKey), std::string::npos);
  EXPECT_EQ(with_local.body.find(kLocalSecret), std::string::npos);

  // An entry that belongs to another reference fails the whole report.
  const Binding key = *settings()->local_api_key;
  Record other{1, Binding{key.entry, "compatible", "http://127.0.0.1:9999"}, SecretString(kKey)};
  vault_.put(key.entry, encode_vault_record(other).view());
  auto mismatch = api("GET", "/api/status", "", "");
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(mismatch.body, error("OS credential binding mismatch; no credential fallback"));

  vault_.inject(VaultOp::read, Fault::abort, key.entry);
  EXPECT_EQ(api("GET", "/api/status", "", "").body, error(kLocalVaultStatusFailedMessage));
}

}  // namespace
}  // namespace vlq
