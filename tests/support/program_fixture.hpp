#pragma once
// The real program as a process: started with its own data directory and a
// free port, asked over HTTP whether it serves, stopped with Ctrl-C, and
// given a local route to a model server that streams. The program may run
// under a launcher (wine for the Windows program), which then sees the
// arguments first and spells paths its own way.

#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/untrusted_tls_server.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vlq::test {

// A loopback port that was free a moment ago.
std::uint16_t free_port();

// A model server that answers with a stream: a first event at once, the
// second after `pause`.
TestServer slow_stream_server(std::chrono::milliseconds pause);

// A server that stands for the hosted service behind an HTTPS proxy: its
// certificate names the service's host, and a root made for it alone issued
// it.
UntrustedTlsServer::Options hosted_service_impostor();

struct ProgramCommand {
  std::string executable;                 // what is started: the program, or its launcher
  std::vector<std::string> leading_args;  // before the program's own (the program under wine)
  // How the program spells a path of this machine.
  std::function<std::string(const std::filesystem::path&)> spell_path;
  // How long the program may take to start (to print its first line).
  std::chrono::milliseconds start_limit = std::chrono::seconds(20);
};

class ProgramFixture {
 protected:
  explicit ProgramFixture(ProgramCommand command);

  // The full argument list: the leading arguments, then `program_args`.
  std::vector<std::string> command(std::vector<std::string> program_args) const;
  // --data-dir and --port of this fixture, then `extra`, as a command.
  std::vector<std::string> args(std::vector<std::string> extra = {}) const;
  const std::string& executable() const { return command_.executable; }

  // Ctrl-C is caught only once serving has started; before, it ends the
  // process. An answer from the server says it has.
  void wait_until_serving();
  // Waits until serving, sends Ctrl-C and expects a clean exit.
  void stop(Process& p);
  std::string get(const std::string& target);
  // A setup API call with the setup token; a GET sends no body.
  RawResponse setup_call(const std::string& token, const std::string& method,
                         const std::string& path, const std::string& body = {});
  // The local client secret, as the local export writes it; it needs a
  // saved local route.
  std::string exported_client_secret(const std::string& token);

  // An xdg-open in bin_ that writes the link it was given to `seen`, whole
  // once the file exists; and the link it wrote, once it has.
  void install_fake_opener(const std::filesystem::path& seen);
  static std::string wait_for_text(const std::filesystem::path& file);

  // Starts the local route to `upstream` through the setup API of `p`
  // (started with --print-setup-link) and opens a streamed answer through
  // the local gateway; its first event has arrived.
  void start_stream(Process& p, const TestServer& upstream, std::unique_ptr<RawClient>& client);
  // Opens such a stream from a model server whose second event comes
  // later, sends Ctrl-C before it, and expects the answer to finish and
  // then the process to end well.
  void expect_ctrl_c_to_let_a_stream_finish(Process& p);

  // The environment under which the program's HTTPS goes through
  // `impostor` as its proxy, and SSL_CERT_FILE and SSL_CERT_DIR name the
  // impostor's root (in the program's spelling of paths), which is written
  // to impostor_root_.
  std::map<std::string, std::optional<std::string>> impostor_env(
      const UntrustedTlsServer& impostor);
  // Through the setup API of `p` (started with --print-setup-link and that
  // environment), connects an account credential, which the program first
  // proves with the hosted service: the service must be unreachable, the
  // tunnel having opened and no handshake having completed.
  void expect_impostor_refused(Process& p, const UntrustedTlsServer& impostor);

  ProgramCommand command_;
  TempDir dir_;
  std::filesystem::path data_ = dir_.path() / "data";
  std::filesystem::path bin_ = dir_.path() / "bin";
  std::uint16_t port_ = free_port();
  std::filesystem::path impostor_root_;
};

}  // namespace vlq::test
