#include "support/untrusted_tls_server.hpp"

// Asio's TLS layer is used by this test helper only; it is compiled here
// once beside the core Asio the runtime library already compiles.
#include <boost/asio/ssl/impl/src.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <thread>

namespace vlq::test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};

// A P-256 key and a certificate for CN=127.0.0.1 signed by that key.
void install_self_signed(asio::ssl::context& context) {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertDeleter> cert(X509_new());
  if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0 ||
      SSL_CTX_use_certificate(context.native_handle(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.native_handle(), key.get()) != 1) {
    throw std::runtime_error("cannot install the test certificate");
  }
}

}  // namespace

struct UntrustedTlsServer::Impl {
  asio::io_context io;
  asio::ssl::context context{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<int> handshakes{0};
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec) return;
      auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), context);
      stream->async_handshake(
          asio::ssl::stream_base::server, [this, stream](const boost::system::error_code& hec) {
            if (hec) return;
            ++handshakes;
            static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret";
            asio::async_write(*stream, asio::buffer(kAnswer, sizeof kAnswer - 1),
                              [stream](auto, auto) {});
          });
      accept();
    });
  }
};

UntrustedTlsServer::UntrustedTlsServer() : impl_(std::make_unique<Impl>()) {
  install_self_signed(impl_->context);
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

UntrustedTlsServer::~UntrustedTlsServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t UntrustedTlsServer::port() const noexcept {
  return impl_->acceptor.local_endpoint().port();
}

int UntrustedTlsServer::handshakes_completed() const noexcept {
  return impl_->handshakes.load();
}

}  // namespace vlq::test
