#include "support/untrusted_tls_server.hpp"

// Asio's TLS layer is used by this test helper only; it is compiled here
// once beside the core Asio the runtime library already compiles.
#include <boost/asio/ssl/impl/src.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace vlq::test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Lets unique_ptr release OpenSSL keys and certificates on every exit path, including the throws
// from require.
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Turns any failed OpenSSL step into one exception, so construction of the server fails loudly.
void require(bool ok) {
  if (!ok) throw std::runtime_error("cannot make the test certificates");
}

// Builds the extension from OpenSSL's config-string syntax with the issuer in the context, which
// is what lets "keyid" find the issuer's subject key identifier; the built extension is freed
// before the result is checked, so a failure throws without leaking it.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  require(ext != nullptr);
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  require(added == 1);
}

// A certificate for `key` named `common_name`, valid from a minute ago for
// an hour; self-signed unless an issuer is given.
Cert make_certificate(EVP_PKEY* key, const char* common_name, long serial, X509* issuer) {
  Cert cert(X509_new());
  require(cert != nullptr);
  // Version numbers are zero-based, so 2 makes an X.509 v3 certificate, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer, the issuer name is the certificate's own subject, which makes it self-signed.
  X509_set_issuer_name(cert.get(), issuer == nullptr ? name : X509_get_subject_name(issuer));
  return cert;
}

// Copies out with the length from BIO_get_mem_data because the memory BIO's data is not
// NUL-terminated.
std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  require(bio != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A root (CA, may sign certificates) and a server certificate it issued for
// 127.0.0.1, localhost and `names`, installed in `context` with the
// server's key. Returns the root.
Cert install_chain(asio::ssl::context& context, const std::vector<std::string>& names) {
  // Fresh keys on each construction, so every server instance has its own root.
  Key root_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  require(root_key && server_key);

  Cert root = make_certificate(root_key.get(), "Throwaway test root", 1, nullptr);
  add_extension(root.get(), root.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(root.get(), root.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The root's subject key identifier must exist before the server's authority key identifier
  // ("keyid") is added below.
  add_extension(root.get(), root.get(), NID_subject_key_identifier, "hash");
  // Signing comes after all extensions because the signature covers them.
  require(X509_sign(root.get(), root_key.get(), EVP_sha256()) != 0);

  Cert server = make_certificate(server_key.get(), "127.0.0.1", 2, root.get());
  std::string alt_names = "IP:127.0.0.1,DNS:localhost";
  for (const std::string& n : names) alt_names += ",DNS:" + n;
  add_extension(server.get(), root.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), root.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), root.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), root.get(), NID_subject_alt_name, alt_names);
  add_extension(server.get(), root.get(), NID_authority_key_identifier, "keyid");
  // Signed with the root's key, not the server's own, which makes the root the issuer of a
  // two-certificate chain.
  require(X509_sign(server.get(), root_key.get(), EVP_sha256()) != 0);

  // Only the leaf and its key go into the context; the root is returned for tests to install as
  // trusted.
  require(SSL_CTX_use_certificate(context.native_handle(), server.get()) == 1 &&
          SSL_CTX_use_PrivateKey(context.native_handle(), server_key.get()) == 1);
  return root;
}

}  // namespace

// io is declared before acceptor because members are built in declaration order and the acceptor
// is constructed on io.
struct UntrustedTlsServer::Impl {
  bool tunnel = false;
  Cert ca;
  std::string ca_pem;
  asio::io_context io;
  asio::ssl::context context{asio::ssl::context::tls_server};
  // Port 0 lets the OS choose a free port; port() reads the real one back.
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<int> handshakes{0};
  std::atomic<int> tunnels{0};
  std::thread thread;

  using Stream = asio::ssl::stream<tcp::socket>;

  // Each completion re-arms the accept, so connections are served concurrently; an error, such as
  // after io.stop(), ends the chain.
  void accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec) return;
      // Every handler captures this shared_ptr, keeping the connection alive until its last
      // pending operation finishes.
      auto stream = std::make_shared<Stream>(std::move(socket), context);
      if (tunnel) {
        open_tunnel(stream);
      } else {
        handshake(stream);
      }
      accept();
    });
  }

  // The proxy's part: the CONNECT head, then its 200.
  void open_tunnel(const std::shared_ptr<Stream>& stream) {
    auto head = std::make_shared<asio::streambuf>();
    // Reads on the plain TCP layer because the CONNECT exchange happens before any TLS.
    asio::async_read_until(
        stream->next_layer(), *head, "\r\n\r\n",
        [this, stream, head](const boost::system::error_code& ec, std::size_t) {
          if (ec) return;
          // sizeof minus 1 leaves the string's terminating NUL off the wire.
          static const char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
          asio::async_write(stream->next_layer(),
                            asio::buffer(kEstablished, sizeof kEstablished - 1),
                            [this, stream](const boost::system::error_code& wec, std::size_t) {
                              if (wec) return;
                              ++tunnels;
                              handshake(stream);
                            });
        });
  }

  void handshake(const std::shared_ptr<Stream>& stream) {
    stream->async_handshake(asio::ssl::stream_base::server,
                            [this, stream](const boost::system::error_code& hec) {
                              // A client that rejects the untrusted root fails here, so handshakes
                              // counts only completed handshakes.
                              if (hec) return;
                              ++handshakes;
                              answer(stream);
                            });
  }

  // The request head, then the answer; the connection then stays until
  // the client closes it (closing it first, with the client's bytes
  // unread, would reset it under the client).
  void answer(const std::shared_ptr<Stream>& stream) {
    auto head = std::make_shared<asio::streambuf>();
    asio::async_read_until(
        *stream, *head, "\r\n\r\n",
        [stream, head](const boost::system::error_code& ec, std::size_t) {
          if (ec) return;
          // Content-Length 6 matches the six bytes of "secret".
          static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret";
          asio::async_write(*stream, asio::buffer(kAnswer, sizeof kAnswer - 1),
                            [stream, head](const boost::system::error_code& wec, std::size_t) {
                              if (!wec) drain(stream, head);
                            });
        });
  }

  static void drain(const std::shared_ptr<Stream>& stream,
                    const std::shared_ptr<asio::streambuf>& buffer) {
    // Discards the request head and each earlier chunk so the buffer stays bounded; the loop ends
    // on the error that follows the client closing.
    buffer->consume(buffer->size());
    stream->async_read_some(buffer->prepare(4096),
                            [stream, buffer](const boost::system::error_code& ec, std::size_t n) {
                              if (ec) return;
                              buffer->commit(n);
                              drain(stream, buffer);
                            });
  }
};

UntrustedTlsServer::UntrustedTlsServer() : UntrustedTlsServer(Options{}) {}

UntrustedTlsServer::UntrustedTlsServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->tunnel = options.tunnel;
  // The certificate chain and PEM text are set before the thread starts, so ca_certificate_pem
  // needs no locking.
  impl_->ca = install_chain(impl_->context, options.names);
  impl_->ca_pem = pem_of(impl_->ca.get());
  impl_->accept();
  // The lambda captures this and reads impl_, whose Impl lives until the destructor joins the
  // thread.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

UntrustedTlsServer::~UntrustedTlsServer() {
  // Stopping makes io.run() return in the server thread so join can finish.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t UntrustedTlsServer::port() const noexcept {
  return impl_->acceptor.local_endpoint().port();
}

const std::string& UntrustedTlsServer::ca_certificate_pem() const noexcept {
  return impl_->ca_pem;
}

std::filesystem::path UntrustedTlsServer::write_hashed_root(
    const std::filesystem::path& folder) const {
  char name[16];
  // Eight hex digits of the subject hash, ".0" and a NUL fit in 16 bytes; a hash of 0x1a2b yields
  // "00001a2b.0".
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(impl_->ca.get()));
  const std::filesystem::path file = folder / name;
  std::ofstream(file, std::ios::binary) << impl_->ca_pem;
  return file;
}

int UntrustedTlsServer::handshakes_completed() const noexcept {
  return impl_->handshakes.load();
}

int UntrustedTlsServer::tunnels_opened() const noexcept {
  return impl_->tunnels.load();
}

}  // namespace vlq::test
