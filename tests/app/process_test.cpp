// The real program, started as a process with its own data directory and
// the test session's throwaway keyring.

#include "support/process.hpp"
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
#include <string>
#include <thread>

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
  test::TestServer upstream = test::slow_stream_server(std::chrono::milliseconds(600));
  Process p(kProgram, args({"--no-open", "--print-setup-link"}), env());
  std::unique_ptr<test::RawClient> client;
  start_stream(p, upstream, client);
  ASSERT_TRUE(client);
  p.signal(SIGINT);
  // The answer in flight completes; then the process ends well.
  EXPECT_EQ(client->read_chunk(), std::optional<std::string>("data: 2\n\n"));
  EXPECT_EQ(client->read_chunk(), std::optional<std::string>(""));
  EXPECT_EQ(p.wait(), 0) << p.err();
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

}  // namespace
}  // namespace vlq
