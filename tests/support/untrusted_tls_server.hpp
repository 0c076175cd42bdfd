#pragma once
// UntrustedTlsServer: a TLS server on 127.0.0.1 with a freshly made
// self-signed certificate that no trust store knows. A client that checks
// certificates never completes a handshake with it; one that does not is
// caught by the count of completed handshakes.

#include <atomic>
#include <cstdint>
#include <memory>

namespace vlq::test {

class UntrustedTlsServer {
 public:
  UntrustedTlsServer();
  ~UntrustedTlsServer();
  UntrustedTlsServer(const UntrustedTlsServer&) = delete;
  UntrustedTlsServer& operator=(const UntrustedTlsServer&) = delete;

  std::uint16_t port() const noexcept;
  int handshakes_completed() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vlq::test
