#pragma once
// HostedSetupFixture: the whole application (AppFixture) with its hosted
// traffic aimed at a FakeHostedService that knows two account credentials,
// plus the texts of managed connection documents and setup bodies for the
// hosted road, and ways to look at what the road saved.

#include "base/build_info.hpp"
#include "base/constants.hpp"
#include "platform/files.hpp"
#include "store/vault_tasks.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_hosted_service.hpp"
#include "support/fixed_texts.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace vlq::test {

inline const std::string kAccountA = "vq_" + std::string(40, 'a');
inline const std::string kAccountB = "vq_" + std::string(40, 'b');
inline const std::string kConnectionA = "conn-a";
inline const std::string kConnectionB = "conn-b";
inline const std::string kNvidiaKey = "nvapi-" + std::string(30, 'n');
inline const std::string kCerebrasKey = "csk-" + std::string(30, 'c');
inline const std::string kModelId = "meta/llama-3.3-70b-instruct";

// A managed connection document as JSON text; public unless it carries an
// account credential and a connection.
struct ManagedDocument {
  std::string provider = "nvidia";
  std::string model = R"({"id":")" + kModelId + R"("})";
  std::string client = "codex_toml";
  std::string mode = "agent";
  int version = 3;
  std::optional<std::string> access_token;
  std::optional<std::string> connection_id;
  // Leaves out "mode" and "private_bootstrap", which then take their
  // defaults.
  bool omit_defaults = false;

  static ManagedDocument private_for(const std::string& token, const std::string& connection) {
    ManagedDocument d;
    d.access_token = token;
    d.connection_id = connection;
    return d;
  }

  std::string json() const {
    const std::string base(SERVICE_BASE_URL);
    const bool nvidia = provider == "nvidia";
    std::string gateway = R"({"origin":")" + base + R"(","audience":")" + base + R"(/connect")";
    if (access_token) gateway += R"(,"access_token":")" + *access_token + R"(")";
    if (connection_id) gateway += R"(,"connection_id":")" + *connection_id + R"(")";
    gateway += "}";
    return R"({"format":"vlq-managed-connection","version":)" + std::to_string(version) +
           R"(,"provider":{"id":")" + provider + R"(","name":")" +
           (nvidia ? "NVIDIA" : "Cerebras") + R"(","adapter":")" +
           (nvidia ? "nvidia" : "compatible") + R"(","base_url":")" +
           (nvidia ? std::string(NVIDIA_API_ORIGIN) : std::string(CEREBRAS_API_ORIGIN)) +
           R"(/v1","protocol":"chat_completions","auth_mode":"bearer"},"model":)" + model +
           R"(,"client":")" + client + R"(",)" +
           (omit_defaults ? "" : R"("mode":")" + mode + R"(",)") + R"("gateway":)" + gateway +
           R"(,"processing_consent_revision":")" + std::string(fixed::HOSTED_CONSENT_REVISION) +
           R"(")" +
           (omit_defaults
                ? ""
                : std::string(R"(,"private_bootstrap":)") + (access_token ? "true" : "false")) +
           "}";
  }
};

// The body of POST /api/import for a document, with the consent given.
inline std::string import_body(
    const std::string& document_json, const std::string& accepted = "true",
    const std::string& revision = std::string(fixed::HOSTED_CONSENT_REVISION)) {
  return R"({"document":)" + document_json + R"(,"accepted_gateway_processing":)" + accepted +
         R"(,"processing_consent_revision":")" + revision + R"("})";
}

// The body of POST /api/account, with the consent given.
inline std::string account_body(
    const std::string& secret, const std::string& accepted = "true",
    const std::string& revision = std::string(fixed::HOSTED_CONSENT_REVISION)) {
  return R"({"secret":")" + secret + R"(","accepted_gateway_processing":)" + accepted +
         R"(,"processing_consent_revision":")" + revision + R"("})";
}

// A setup request's body and its content type: the input of refusal
// tables.
struct SetupBody {
  std::string text;
  std::string content_type = "application/json";
};

inline const std::string kSavedNoWarning = R"({"ok":true,"warning":null})";

class HostedSetupFixture : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    hosted_.add_account(kAccountA, "tenant-1", kConnectionA);
    hosted_.add_account(kAccountB, "tenant-1", kConnectionB);
    HostedLimits limits;
    limits.session_time = std::chrono::milliseconds(1500);
    limits.profile_time = std::chrono::milliseconds(1500);
    limits.revocation_time = std::chrono::milliseconds(1500);
    aim_routing_at(hosted_.origin(), limits);
  }

  RawResponse post(const std::string& path, const SetupBody& body) {
    return api("POST", path, body.text, body.content_type);
  }

  // settings.json as it is on disk.
  std::string settings_file() {
    auto bytes = read_file(dir_.path() / "data" / "settings.json");
    return bytes ? *bytes : "<missing>";
  }
  // The secret the vault holds for a saved binding, or "" when none.
  std::string vault_secret(const std::optional<Binding>& binding) {
    if (!binding) return "";
    auto secret = load_vault_secret(vault_, *binding);
    return secret ? std::string(secret->view()) : "";
  }

  // A provider gateway request for `provider`'s model listing, with the
  // local client secret.
  RawResponse provider_call(const std::string& provider) {
    RawClient client(app_port());
    client.send("GET /providers/" + provider +
                "/v1/models HTTP/1.1\r\nHost: 127.0.0.1:18763\r\nAuthorization: Bearer " +
                kLocalSecret + "\r\nConnection: close\r\n\r\n");
    auto response = client.read_response();
    EXPECT_TRUE(response.has_value()) << provider;
    return response.value_or(RawResponse{});
  }
  std::size_t session_fetches() const {
    return hosted_.requests(HostedEndpoint::account_session).size();
  }

  FakeHostedService hosted_;
};

}  // namespace vlq::test
