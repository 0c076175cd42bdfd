/*
 * Runs the real program as a child process for tests and talks to it over loopback HTTP.
 * ProgramFixture owns a temporary directory holding data_ and bin_ and a port picked at
 * construction; dir_ is declared before those paths, which derive from it. Command lines go
 * through command_, so the launcher's leading arguments come first and paths are spelled as the
 * program sees them. A test typically starts a Process with args(), reads the setup link from its
 * first output line, calls wait_until_serving, then uses setup_call with the token from that link,
 * and ends with stop or a signal.
 */
#include "support/program_fixture.hpp"

#include "base/build_info.hpp"
#include "base/constants.hpp"
#include "support/fixed_texts.hpp"
#include "support/script_stream.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <fstream>
#include <iterator>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vlq::test {

namespace fs = std::filesystem;

// Binding to port 0 lets the kernel choose a free loopback port, read back with getsockname; once
// the socket closes another process may take the port before the program binds it.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The whole request body is read first, up to 1 << 20 bytes (1 MiB), before the answer starts; the
// stream then sends two events and its end, the second after `pause`.
TestServer slow_stream_server(std::chrono::milliseconds pause) {
  return TestServer([pause](http::Request& request) -> http::Awaitable<http::Response> {
    std::string body;
    (void)co_await http::read_body(request.body(), body, 1 << 20);
    co_return stream_response(std::make_unique<ScriptStream>(
        std::vector<StreamStep>{data("data: 1\n\n"), data("data: 2\n\n", pause), end()},
        make_flag()));
  });
}

UntrustedTlsServer::Options hosted_service_impostor() {
  std::string host(SERVICE_BASE_URL);
  host.erase(0, host.find("://") + 3);
  return {{host}, true};
}

ProgramFixture::ProgramFixture(ProgramCommand command) : command_(std::move(command)) {}

std::vector<std::string> ProgramFixture::command(std::vector<std::string> program_args) const {
  std::vector<std::string> all = command_.leading_args;
  all.insert(all.end(), program_args.begin(), program_args.end());
  return all;
}

// With port 8080 and extra {"--x"} this gives the leading arguments, then "--data-dir", the
// spelled data path, "--port", "8080", "--x".
std::vector<std::string> ProgramFixture::args(std::vector<std::string> extra) const {
  std::vector<std::string> a{"--data-dir", command_.spell_path(data_), "--port",
                             std::to_string(port_)};
  a.insert(a.end(), extra.begin(), extra.end());
  return command(std::move(a));
}

// Up to 400 tries 25 ms apart, about 10 s; a refused connection yields "" from get, which simply
// counts as not yet serving.
void ProgramFixture::wait_until_serving() {
  for (int i = 0; i < 400; ++i) {
    if (get("/healthz").find("200 OK") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  FAIL() << "the server never answered";
}

void ProgramFixture::stop(Process& p) {
  wait_until_serving();
  p.signal(SIGINT);
  // The exit status must be 0; standard error is printed when it is not.
  EXPECT_EQ(p.wait(), 0) << p.err();
}

std::string ProgramFixture::get(const std::string& target) {
  RawClient client(port_);
  // Connection: close lets read_until_close end when the server closes; any failure becomes an
  // empty string.
  client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
              "\r\nConnection: close\r\n\r\n");
  return client.read_until_close().value_or("");
}

void ProgramFixture::install_fake_opener(const fs::path& seen) {
  fs::create_directories(bin_);
  // Written aside and moved in place, so that the link is whole once the
  // file exists.
  std::ofstream(bin_ / "xdg-open")
      << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << seen.string() << ".tmp\" && mv \"" << seen.string()
      << ".tmp\" \"" << seen.string() << "\"\n";
  // printf '%s' writes the first argument with no trailing newline; owner_all makes the script
  // executable for its owner.
  fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
}

std::string ProgramFixture::wait_for_text(const fs::path& file) {
  // Up to 1000 waits of 10 ms; if the file never appears, the stream fails to open and the result
  // is an empty string.
  for (int i = 0; i < 1000 && !fs::exists(file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

RawResponse ProgramFixture::setup_call(const std::string& token, const std::string& method,
                                       const std::string& path, const std::string& body) {
  RawClient client(port_);
  // Only non-GET calls get Content-Type and a Content-Length taken from the body size.
  const std::string content =
      method == "GET"
          ? std::string()
          : "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
  client.send(
      simple_request(method, path, port_,
                     "X-Vlq-Ui-Token: " + token + "\r\n" + content + "Connection: close\r\n") +
      body);
  // A failed read gives a default RawResponse, status 0, so status checks fail rather than throw.
  return client.read_response().value_or(RawResponse{});
}

std::string ProgramFixture::exported_client_secret(const std::string& token) {
  const std::string exported = setup_call(token, "POST", "/api/local/export", "{}").body;
  // The quotes in the marker are escaped, matching a JSON text held as a string inside the
  // export's JSON body; the 64 characters after it are taken as the secret, and an empty string is
  // returned, with a recorded failure, when the marker is absent.
  const std::string marker = "\\\"api_key\\\": \\\"";
  const auto at = exported.find(marker);
  EXPECT_NE(at, std::string::npos) << exported;
  return at == std::string::npos ? std::string() : exported.substr(at + marker.size(), 64);
}

std::map<std::string, std::optional<std::string>> ProgramFixture::impostor_env(
    const UntrustedTlsServer& impostor) {
  const fs::path roots = dir_.path() / "roots";
  fs::create_directories(roots);
  impostor_root_ = impostor.write_hashed_root(roots);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(impostor.port());
  // Both spellings of the proxy variables are set and both no_proxy spellings removed, so no host
  // is exempted from going through the impostor.
  return {{"https_proxy", proxy},
          {"HTTPS_PROXY", proxy},
          {"no_proxy", std::nullopt},
          {"NO_PROXY", std::nullopt},
          {"SSL_CERT_FILE", command_.spell_path(impostor_root_)},
          {"SSL_CERT_DIR", command_.spell_path(roots)}};
}

void ProgramFixture::expect_impostor_refused(Process& p, const UntrustedTlsServer& impostor) {
  const std::string link = p.wait_for_lines(1, command_.start_limit);
  // The token is the 43 characters after the first '#' in the printed link.
  const std::string token = link.substr(link.find('#') + 1, 43);
  wait_until_serving();
  const RawResponse answer =
      setup_call(token, "POST", "/api/account",
                 R"({"secret":"vq_impostor_test_credential","accepted_gateway_processing":true,)"
                 R"("processing_consent_revision":")" +
                     std::string(HOSTED_CONSENT_REVISION) + R"("})");
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.body,
            R"({"error":")" + std::string(fixed::kSessionUnreachableMessage) + R"("})");
  // At least one opened tunnel shows the program's HTTPS did reach the proxy, and zero completed
  // handshakes show it refused the impostor's certificate.
  EXPECT_GE(impostor.tunnels_opened(), 1);
  EXPECT_EQ(impostor.handshakes_completed(), 0);
}

void ProgramFixture::start_stream(Process& p, const TestServer& upstream,
                                  std::unique_ptr<RawClient>& client) {
  const std::string link = p.wait_for_lines(1, command_.start_limit);
  const std::string token = link.substr(link.find('#') + 1, 43);
  wait_until_serving();
  // ASSERT_* returns from start_stream alone, leaving `client` null when a step before its
  // creation fails; the caller checks this.
  ASSERT_EQ(setup_call(token, "POST", "/api/local",
                       R"({"selection":{"base_url":"http://127.0.0.1:)" +
                           std::to_string(upstream.port()) +
                           R"(/v1","model":{"id":"m"},"client":"hermes"}})")
                .status,
            200);
  const std::string secret = exported_client_secret(token);
  ASSERT_FALSE(secret.empty());

  const std::string body = R"({"model":"m","stream":true})";
  client = std::make_unique<RawClient>(port_);
  client->send(
      "POST /local/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
      "\r\nAuthorization: Bearer " + secret +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body);
  ASSERT_TRUE(client->read_head());
  // The gateway's answer is read as chunked, one event per chunk.
  EXPECT_EQ(client->read_chunk(), std::optional<std::string>("data: 1\n\n"));
}

void ProgramFixture::expect_ctrl_c_to_let_a_stream_finish(Process& p) {
  TestServer upstream = slow_stream_server(std::chrono::milliseconds(600));
  std::unique_ptr<RawClient> client;
  start_stream(p, upstream, client);
  // Stops here when start_stream failed before creating the client.
  ASSERT_TRUE(client);
  // Ctrl-C goes out after the first event and within the 600 ms pause before the second, so the
  // stream is still open when the program is asked to stop.
  p.signal(SIGINT);
  EXPECT_EQ(client->read_chunk(), std::optional<std::string>("data: 2\n\n"));
  // An empty string is the terminating zero-size chunk, proving the answer ended properly before
  // the exit is checked.
  EXPECT_EQ(client->read_chunk(), std::optional<std::string>(""));
  EXPECT_EQ(p.wait(), 0) << p.err();
}

}  // namespace vlq::test
