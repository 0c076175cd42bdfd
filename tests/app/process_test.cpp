// The real program, started as a process with its own data directory and
// the test session's throwaway keyring.

#include "support/process.hpp"
#include "base/constants.hpp"
#include "support/fake_hosted_service.hpp"
#include "support/program_fixture.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/throwaway_keyring.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vlq {
namespace {

namespace fs = std::filesystem;
using test::Process;
using test::TempDir;

const std::string kProgram = VLQ_CONNECTOR_BIN;
constexpr const char* kPrefix = "Velquist Connector: ";

TEST(Program, VersionAndCommandLineErrors) {
  std::string out, err;
  EXPECT_EQ(test::run_to_end(kProgram, {"--version", "--bogus"}, {}, &out, &err), 0);
  EXPECT_EQ(out, "vlq-connector 0.3.0\n");
  EXPECT_EQ(err, "");

  EXPECT_EQ(test::run_to_end(kProgram, {"--bogus", "--version"}, {}, &out, &err), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err,
            std::string(kPrefix) +
                "Use --data-dir <absolute-path>, --port <port>, --no-open, --print-setup-link, "
                "--forget-credentials, --test-gateway-loopback <loopback-origin> or --version\n");

  EXPECT_EQ(test::run_to_end(kProgram, {"--data-dir", "relative"}, {}, &out, &err), 1);
  EXPECT_EQ(err, std::string(kPrefix) + "Connector data directory must be absolute\n");
}

class ProgramTest : public test::ThrowawayKeyringTest, protected test::ProgramFixture {
 protected:
  ProgramTest()
      : ProgramFixture({kProgram, {}, [](const fs::path& path) { return path.string(); }}) {}
  std::map<std::string, std::optional<std::string>> env() {
    return {{"LOCALAPPDATA", dir_.path().string()}, {"PATH", bin_.string() + ":/usr/bin:/bin"}};
  }
};

TEST_F(ProgramTest, StartsServesAndStopsOnCtrlC) {
  Process p(kProgram, args({"--no-open", "--print-setup-link"}), env());
  const std::string line = p.wait_for_lines();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_TRUE(std::regex_match(line, std::regex(origin + "/#[A-Za-z0-9_-]{43}\n"))) << line;
  EXPECT_NE(get("/healthz").find(R"({"ok":true,"service":"vlq-connector","version":"0.3.0"})"),
            std::string::npos);
  stop(p);
  EXPECT_EQ(p.err(), "");
  EXPECT_TRUE(fs::exists(data_ / "settings.json"));

  // The next start reuses the settings; the banner never holds the token.
  Process again(kProgram, args({"--no-open"}), env());
  EXPECT_EQ(again.wait_for_lines(), "Velquist Connector 0.3.0 running at " + origin +
                                        ". Keep this process running while your clients work.\n");
  // A second process on the same data directory is refused and changes nothing.
  std::string out, err;
  EXPECT_EQ(test::run_to_end(kProgram, args({"--no-open"}), env(), &out, &err), 1);
  EXPECT_EQ(err, std::string(kPrefix) +
                     "This connector data directory is already in use; keep one process running\n");
  stop(again);
}

// The program checks the hosted service's certificate against the built-in
// roots: a server that answers for it through a proxy's tunnel, with a
// sound chain from a root that SSL_CERT_FILE and SSL_CERT_DIR name
// (OpenSSL's default locations, which a store filled from the system's
// defaults would take in), is refused. libcurl's own defaults on Linux
// read neither variable; the system's folder of roots is held by
// trust_anchors_test.cpp.
TEST_F(ProgramTest, AServiceImpostorNamedOnlyByTheEnvironmentIsRefused) {
  test::UntrustedTlsServer impostor(test::hosted_service_impostor());
  auto environment = env();
  environment.merge(impostor_env(impostor));
  Process p(kProgram, args({"--no-open", "--print-setup-link"}), environment);
  expect_impostor_refused(p, impostor);
  stop(p);
}

TEST_F(ProgramTest, ABusyPortIsReportedWithoutABanner) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  std::string out, err;
  EXPECT_EQ(test::run_to_end(kProgram, args({"--no-open"}), env(), &out, &err), 1);
  ::close(fd);
  EXPECT_EQ(out, "");
  EXPECT_EQ(
      err,
      std::string(kPrefix) +
          "Loopback port is already in use or unavailable; no existing process was replaced\n");
}

TEST_F(ProgramTest, TheBrowserGetsTheSetupLink) {
  const fs::path seen = dir_.path() / "opened";
  install_fake_opener(seen);
  Process p(kProgram, args(), env());
  p.wait_for_lines();
  const std::string link = wait_for_text(seen);
  EXPECT_TRUE(std::regex_match(
      link, std::regex("http://127\\.0\\.0\\.1:" + std::to_string(port_) + "/#[A-Za-z0-9_-]{43}")))
      << link;
  stop(p);
}

TEST_F(ProgramTest, ABrowserThatCannotStartEndsTheRun) {
  auto no_opener = env();
  no_opener["PATH"] = bin_.string();  // an empty directory: no xdg-open anywhere
  fs::create_directories(bin_);
  std::string out, err;
  EXPECT_EQ(test::run_to_end(kProgram, args(), no_opener, &out, &err), 1);
  EXPECT_NE(out.find("running at"), std::string::npos);
  EXPECT_EQ(err, std::string(kPrefix) +
                     "Cannot open your browser; restart with --no-open --print-setup-link to get "
                     "the private setup "
                     "link\n");
}

TEST_F(ProgramTest, TestGatewayNoticeComesFirst) {
  Process p(
      kProgram,
      args({"--no-open", "--print-setup-link", "--test-gateway-loopback", "http://127.1:9000"}),
      env());
  p.wait_for_lines(2);
  EXPECT_TRUE(
      p.out().starts_with("EXPLICIT LOOPBACK TEST GATEWAY: no production routing is configured for "
                          "this process.\nhttp://127.0.0.1:"))
      << p.out();
  stop(p);
}

TEST_F(ProgramTest, ForgettingRemovesTheCredentialsAndTheSettings) {
  std::string out, err;
  // A fresh directory: the first settings are made, then forgotten.
  EXPECT_EQ(test::run_to_end(kProgram, args({"--forget-credentials"}), env(), &out, &err), 0)
      << err;
  EXPECT_EQ(out,
            "Connector-owned provider/account/local credentials removed. Previous client exports "
            "must be replaced "
            "after connecting again.\n");
  EXPECT_FALSE(fs::exists(data_ / "settings.json"));
  EXPECT_TRUE(fs::exists(data_ / "connector.lock"));

  EXPECT_EQ(test::run_to_end(kProgram,
                             {"--data-dir", data_.string(), "--port", "0", "--forget-credentials"},
                             env(), &out, &err),
            1);
  EXPECT_EQ(err, std::string(kPrefix) + "Connector port must be positive\n");
}

using StreamingProgramTest = ProgramTest;

TEST_F(StreamingProgramTest, CtrlCLetsARequestInFlightFinish) {
  Process p(kProgram, args({"--no-open", "--print-setup-link"}), env());
  expect_ctrl_c_to_let_a_stream_finish(p);
}

// The first Ctrl-C starts the drain; a second one gets the default handling
// and ends the process at once, whatever is still streaming.
TEST_F(StreamingProgramTest, ASecondCtrlCEndsTheProcessAtOnce) {
  test::TestServer upstream = test::slow_stream_server(std::chrono::seconds(60));
  Process p(kProgram, args({"--no-open", "--print-setup-link"}), env());
  std::unique_ptr<test::RawClient> client;
  start_stream(p, upstream, client);
  ASSERT_TRUE(client);
  p.signal(SIGINT);
  // The drain has begun once new connections are refused.
  for (int i = 0; i < 500; ++i) {
    test::RawClient probe(port_);
    if (!probe.connected()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(std::chrono::seconds(20)), -1);
  EXPECT_EQ(p.term_signal(), SIGINT);
}

// The hosted road through the real program: the account credential and an
// NVIDIA key saved through the setup API, coding-client requests forwarded
// to a fake hosted service with sealed envelopes.
class ProviderProgramTest : public ProgramTest {
 protected:
  static inline const std::string kAccount = "vq_" + std::string(40, 'p');
  static inline const std::string kNvidiaKey = "nvapi-" + std::string(30, 'k');

  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    hosted_.add_account(kAccount, "tenant-p", "conn-p");
    program_ = std::make_unique<Process>(
        kProgram,
        args({"--no-open", "--print-setup-link", "--test-gateway-loopback", hosted_.origin()}),
        env());
    const std::string out = program_->wait_for_lines(2);
    const auto hash = out.find('#');
    ASSERT_NE(hash, std::string::npos) << out;
    token_ = out.substr(hash + 1, 43);
    wait_until_serving();
    ASSERT_EQ(setup(R"({"secret":")" + kAccount +
                        R"(","accepted_gateway_processing":true,"processing_consent_revision":")" +
                        std::string(HOSTED_CONSENT_REVISION) + R"("})",
                    "/api/account")
                  .status,
              200);
    ASSERT_EQ(
        setup(R"({"provider":"nvidia","secret":")" + kNvidiaKey + R"("})", "/api/provider-key")
            .status,
        200);
    // The local client secret comes with the local export, which needs a
    // local route; nothing is ever sent to it here.
    ASSERT_EQ(setup(R"({"selection":{"base_url":"http://127.0.0.1:9/v1","model":{"id":"m"},)"
                    R"("client":"hermes"}})",
                    "/api/local")
                  .status,
              200);
    client_secret_ = exported_client_secret(token_);
    ASSERT_FALSE(client_secret_.empty());
  }
  void TearDown() override {
    if (program_) stop(*program_);
  }

  // A setup POST whose answer is kept for the secret check.
  test::RawResponse setup(const std::string& body, const std::string& path) {
    test::RawResponse answer = setup_call(token_, "POST", path, body);
    setup_answers_.push_back(path + ": " + answer.body);
    return answer;
  }

  test::RawResponse chat() {
    const std::string body = R"({"model":"m","messages":[{"role":"user","content":"Say ok."}]})";
    test::RawClient client(port_);
    client.send(test::simple_request("POST", "/providers/nvidia/v1/chat/completions", port_,
                                     "Authorization: Bearer " + client_secret_ +
                                         "\r\nContent-Type: application/json\r\nContent-Length: " +
                                         std::to_string(body.size()) +
                                         "\r\nConnection: close\r\n") +
                body);
    return client.read_response().value_or(test::RawResponse{});
  }

  std::size_t session_fetches() const {
    return hosted_.requests(test::HostedEndpoint::account_session).size();
  }
  std::vector<test::HostedRequest> forwarded() const {
    return hosted_.requests(test::HostedEndpoint::provider);
  }

  test::FakeHostedService hosted_;
  std::unique_ptr<Process> program_;
  std::string token_;
  std::string client_secret_;
  std::vector<std::string> setup_answers_;
};

constexpr std::string_view kEcho =
    R"({"method":"POST","path":"v1/chat/completions","provider":"nvidia","query":null})";

TEST_F(ProviderProgramTest, ABurstSharesOneSessionAndA401RefreshesIt) {
  // Proving the credential fetched a session that was not kept.
  ASSERT_EQ(session_fetches(), 1u);

  constexpr int kBurst = 8;
  std::vector<test::RawResponse> answers(kBurst);
  {
    std::vector<std::jthread> clients;
    for (auto& answer : answers) clients.emplace_back([&] { answer = chat(); });
  }
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, kEcho);
  }
  EXPECT_EQ(session_fetches(), 2u);
  const auto burst = forwarded();
  ASSERT_EQ(burst.size(), std::size_t{kBurst});
  std::set<std::string> envelopes;
  for (const auto& r : burst) {
    EXPECT_EQ(r.envelope_check, "ok") << r.target;
    EXPECT_EQ(r.headers.first("authorization"), "Bearer " + kAccount);
    EXPECT_NE(r.claims.view().find(R"("api_key":")" + kNvidiaKey + R"(")"), std::string_view::npos);
    envelopes.insert(std::string(*r.headers.first(ENVELOPE_HEADER)));
  }
  EXPECT_EQ(envelopes.size(), 1u) << "one seal serves the burst";

  // The service refuses the account session: the 401 is relayed, and the
  // connector has dropped its cache and asked for one more session.
  hosted_.script(test::HostedEndpoint::provider,
                 test::ScriptedAnswer::json(401, R"({"error":"session expired"})"));
  const test::RawResponse refused = chat();
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"session expired"})");
  EXPECT_EQ(session_fetches(), 3u);

  const test::RawResponse after = chat();
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.body, kEcho);
  EXPECT_EQ(session_fetches(), 4u);
  const auto all = forwarded();
  ASSERT_EQ(all.size(), std::size_t{kBurst + 2});
  EXPECT_EQ(all.back().envelope_check, "ok");
  EXPECT_EQ(envelopes.count(std::string(*all.back().headers.first(ENVELOPE_HEADER))), 0u)
      << "the request after the 401 carries a freshly sealed envelope";
}

TEST_F(ProviderProgramTest, NoSetupAnswerHoldsASecret) {
  const test::RawResponse status = setup_call(token_, "GET", "/api/status");
  setup_answers_.push_back("/api/status: " + status.body);
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find(R"("account_available":true)"), std::string::npos) << status.body;
  EXPECT_NE(status.body.find(R"("providers":{"cerebras":false,"nvidia":true})"), std::string::npos)
      << status.body;
  // Refusals too: a body that names the credential but lacks the consent,
  // and a key of the wrong form that holds the saved one.
  EXPECT_EQ(setup(R"({"secret":")" + kAccount +
                      R"(","accepted_gateway_processing":false,"processing_consent_revision":"x"})",
                  "/api/account")
                .status,
            400);
  EXPECT_EQ(setup(R"({"provider":"nvidia","secret":")" + kNvidiaKey + R"( "})", "/api/provider-key")
                .status,
            400);
  EXPECT_EQ(chat().status, 200);
  for (const auto& answer : setup_answers_) {
    EXPECT_EQ(answer.find(kAccount), std::string::npos) << answer;
    EXPECT_EQ(answer.find(kNvidiaKey), std::string::npos) << answer;
  }
  stop(*program_);
  for (const std::string& output : {program_->out(), program_->err()}) {
    EXPECT_EQ(output.find(kAccount), std::string::npos) << output;
    EXPECT_EQ(output.find(kNvidiaKey), std::string::npos) << output;
  }
  program_.reset();
}

}  // namespace
}  // namespace vlq
