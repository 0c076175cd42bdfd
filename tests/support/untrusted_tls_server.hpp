#pragma once
// UntrustedTlsServer: a TLS server on 127.0.0.1 whose certificate a root
// made for this server alone issued: a valid chain for 127.0.0.1, localhost
// and the names given, which no built-in list holds. A test may put that
// root wherever a system would trust it (ca_certificate_pem). A client
// that trusts the root completes a handshake and gets a small answer; one
// that does not never completes one, which handshakes_completed counts.
//
// Behind a proxy: with `tunnel` set, each connection first gets an HTTP
// CONNECT request answered with 200, as a proxy would before relaying the
// tunnel, and the handshake follows on the same connection; so the server
// stands for any host a client asks the "proxy" for.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vlq::test {

class UntrustedTlsServer {
 public:
  struct Options {
    std::vector<std::string> names;  // DNS names in the certificate, beside localhost
    bool tunnel = false;
  };

  UntrustedTlsServer();
  explicit UntrustedTlsServer(Options options);
  ~UntrustedTlsServer();
  UntrustedTlsServer(const UntrustedTlsServer&) = delete;
  UntrustedTlsServer& operator=(const UntrustedTlsServer&) = delete;

  std::uint16_t port() const noexcept;
  // The root that issued the server's certificate, as PEM text.
  const std::string& ca_certificate_pem() const noexcept;
  // Writes the root into `folder` as a folder of roots holds it: under the
  // name OpenSSL looks for it by (its subject hash, ".0"). Returns the
  // file, which also serves as a file of roots.
  std::filesystem::path write_hashed_root(const std::filesystem::path& folder) const;
  int handshakes_completed() const noexcept;
  // With `tunnel`: the CONNECT requests answered so far.
  int tunnels_opened() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vlq::test
