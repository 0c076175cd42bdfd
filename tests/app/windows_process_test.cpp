// The Windows program under wine, started from this (Linux) test: wine
// gets the program and its arguments, Ctrl-C is SIGINT to the wine
// process, paths are spelled on the Z: drive, and the browser launch ends
// in the Unix side's xdg-open. scripts/test-windows.sh names the Windows
// build (VLQ_WINDOWS_BUILD) and wine (VLQ_WINE64); without them the tests
// are skipped.

#include "support/process.hpp"
#include "support/program_fixture.hpp"
#include "support/raw_client.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace vlq {
namespace {

namespace fs = std::filesystem;
using test::Process;

constexpr const char* kPrefix = "Velquist Connector: ";

std::string from_env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// How a Windows program under wine names a path of this machine.
std::string windows_path(const fs::path& path) {
  std::string spelled = "Z:" + path.string();
  for (char& c : spelled) {
    if (c == '/') c = '\\';
  }
  return spelled;
}

// Standard error less the lines wine itself writes there (a process that
// ends while its threads still talk to the wine server gets one).
std::string without_wine_lines(const std::string& err) {
  std::string kept;
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("wine client error:")) kept += line + "\n";
  }
  return kept;
}

class WindowsProgramTest : public ::testing::Test, protected test::ProgramFixture {
 protected:
  WindowsProgramTest()
      : ProgramFixture({from_env("VLQ_WINE64"),
                        {from_env("VLQ_WINDOWS_BUILD") + "/src/vlq-connector.exe"},
                        windows_path,
                        std::chrono::seconds(60)}) {}
  void SetUp() override {
    if (from_env("VLQ_WINE64").empty() || from_env("VLQ_WINDOWS_BUILD").empty()) {
      GTEST_SKIP() << "runs the Windows program under wine; see scripts/test-windows.sh";
    }
  }
  std::map<std::string, std::optional<std::string>> env() {
    return {{"PATH", bin_.string() + ":/usr/bin:/bin"}};
  }
  // What windows_test_helper writes for `helper_args`, or why it failed.
  std::string helper(const std::vector<std::string>& helper_args) {
    std::vector<std::string> all{from_env("VLQ_WINDOWS_BUILD") + "/tests/windows_test_helper.exe"};
    all.insert(all.end(), helper_args.begin(), helper_args.end());
    std::string out;
    std::string err;
    const int status = test::run_to_end(executable(), all, {}, &out, &err);
    return status == 0 ? out : "failed: " + err;
  }
  // Whether the Credential Manager holds an entry of that target name.
  std::string credential_state(const std::string& target) {
    return helper({"has-credential", target});
  }
};

TEST_F(WindowsProgramTest, OutputLinesEndWithALineFeedOnly) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Row rows[] = {
      {"version", {"--version", "--bogus"}, 0, "vlq-connector 0.3.0\n", ""},
      {"usage",
       {"--bogus", "--version"},
       1,
       "",
       std::string(kPrefix) +
           "Use --data-dir <absolute-path>, --port <port>, --no-open, --print-setup-link, "
           "--forget-credentials, --test-gateway-loopback <loopback-origin> or --version\n"},
      {"one leading separator",
       {"--data-dir", "\\data"},
       1,
       "",
       std::string(kPrefix) + "Connector data directory must be absolute\n"},
      {"drive without separator",
       {"--data-dir", "C:data"},
       1,
       "",
       std::string(kPrefix) + "Connector data directory must be absolute\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out;
    std::string err;
    EXPECT_EQ(test::run_to_end(executable(), command(row.args), env(), &out, &err), row.status);
    EXPECT_EQ(out, row.out);
    EXPECT_EQ(without_wine_lines(err), row.err);
  }
}

// The first start makes the local client credential in the Credential
// Manager; a second process on the same directory is refused while the
// first serves, and the first then stops cleanly on Ctrl-C.
TEST_F(WindowsProgramTest, FirstStartSecondProcessAndCtrlC) {
  Process p(executable(), args({"--no-open", "--print-setup-link"}), env());
  const std::string line = p.wait_for_lines(1, command_.start_limit);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_TRUE(std::regex_match(line, std::regex(origin + "/#[A-Za-z0-9_-]{43}\n"))) << line;
  wait_until_serving();

  std::ifstream settings_file(data_ / "settings.json", std::ios::binary);
  std::stringstream settings;
  settings << settings_file.rdbuf();
  std::smatch entry;
  const std::string text = settings.str();
  ASSERT_TRUE(std::regex_search(text, entry, std::regex("\"entry\": \"(tvcred_[0-9a-f]{32})\"")))
      << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(credential_state(entry[1].str() + ".example.velquist.connector"), "yes\n");

  std::string out;
  std::string err;
  EXPECT_EQ(test::run_to_end(executable(), args({"--no-open"}), env(), &out, &err), 1);
  EXPECT_EQ(without_wine_lines(err),
            std::string(kPrefix) +
                "This connector data directory is already in use; keep one process running\n");
  stop(p);
  EXPECT_EQ(p.err(), "");
}

// A request whose body is still arriving when Ctrl-C comes is answered;
// then the process ends well.
TEST_F(WindowsProgramTest, CtrlCLetsARequestInFlightFinish) {
  Process p(executable(), args({"--no-open", "--print-setup-link"}), env());
  const std::string link = p.wait_for_lines(1, command_.start_limit);
  const std::string token = link.substr(link.find('#') + 1, 43);
  wait_until_serving();
  const std::string body =
      R"({"selection":{"base_url":"http://127.0.0.1:9/v1","model":{"id":"m"},"client":"hermes"}})";
  test::RawClient client(port_);
  ASSERT_TRUE(client.send(
      "POST /api/local HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
      "\r\nX-Vlq-Ui-Token: " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body.substr(0, 10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  p.signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(client.send(body.substr(10)));
  auto answer = client.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(p.wait(), 0) << p.err();
}

// The local gateway relays a model server's stream as it comes; Ctrl-C
// while it streams lets the answer finish, then the process ends well.
TEST_F(WindowsProgramTest, CtrlCLetsALocalGatewayStreamFinish) {
  Process p(executable(), args({"--no-open", "--print-setup-link"}), env());
  expect_ctrl_c_to_let_a_stream_finish(p);
}

// The hosted service is trusted through the built-in roots alone: a server
// that answers for it is refused although its root is in the machine's
// trusted root store (which the Windows program would take in with the
// native store) and named by SSL_CERT_FILE and SSL_CERT_DIR.
TEST_F(WindowsProgramTest, AServiceImpostorIsRefused) {
  test::UntrustedTlsServer impostor(test::hosted_service_impostor());
  auto environment = env();
  environment.merge(impostor_env(impostor));
  const std::string root = windows_path(impostor_root_);
  ASSERT_EQ(helper({"trust-root", root}), "added\n");
  Process p(executable(), args({"--no-open", "--print-setup-link"}), environment);
  expect_impostor_refused(p, impostor);
  stop(p);
  EXPECT_EQ(helper({"distrust-root", root}), "removed\n");
}

// rundll32's URL handler hands the link to the Unix side's opener.
TEST_F(WindowsProgramTest, TheBrowserGetsTheSetupLink) {
  const fs::path seen = dir_.path() / "opened";
  install_fake_opener(seen);
  Process p(executable(), args(), env());
  p.wait_for_lines(1, command_.start_limit);
  EXPECT_TRUE(std::regex_match(
      wait_for_text(seen),
      std::regex("http://127\\.0\\.0\\.1:" + std::to_string(port_) + "/#[A-Za-z0-9_-]{43}")));
  stop(p);
}

// Arguments come from the UTF-16 command line: a data directory named
// outside the ANSI code page is made under its own name.
TEST_F(WindowsProgramTest, NonAsciiDataDirectory) {
  const fs::path dir = dir_.path() / "D\xC3\xBC \xE2\x82\xAC";
  std::string out;
  std::string err;
  EXPECT_EQ(test::run_to_end(executable(),
                             command({"--data-dir", windows_path(dir), "--port",
                                      std::to_string(port_), "--forget-credentials"}),
                             env(), &out, &err),
            0)
      << err;
  EXPECT_TRUE(fs::exists(dir / "connector.lock"));
  EXPECT_FALSE(fs::exists(dir / "settings.json"));
}

}  // namespace
}  // namespace vlq
