#include "http/client/trust_anchors.hpp"

#include "base/text.hpp"
#include "base/trust_store.hpp"

#ifndef _WIN32
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/untrusted_tls_server.hpp"
#endif

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace vlq::http::detail {
namespace {

namespace fs = std::filesystem;

// ISRG Root X1's SHA-256 fingerprint as its owner publishes it.
constexpr const char* kIsrgRootX1 =
    "96bcec06264976f37460779acf28c5a7cfe8a3c0aae11a8ffcee05c0bddf08c6";

// The SHA-256 fingerprints of every certificate in a PEM text; empty when
// any part of the text is not a certificate.
std::vector<std::string> fingerprints(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::vector<std::string> found;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(cert, EVP_sha256(), digest, &length);
    X509_free(cert);
    found.push_back(hex_encode({reinterpret_cast<const char*>(digest), length}));
  }
  // The text must end where its last certificate ends.
  const unsigned long error = ERR_peek_last_error();
  ERR_clear_error();
  if (ERR_GET_REASON(error) != PEM_R_NO_START_LINE) return {};
  return found;
}

#ifndef _WIN32
std::string text_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
#endif

// The program holds the package's roots as the build found them: as many
// as the package had files, each one once, a well-known one among them; on
// the build machine, exactly the roots of the package's files.
TEST(BuiltInTrustAnchors, AreThePackagesRoots) {
  const std::vector<std::string> embedded = fingerprints(built_in_trust_anchors());
  EXPECT_EQ(embedded.size(), std::size_t{VLQ_PACKAGE_ROOT_COUNT});
  const std::set<std::string> distinct(embedded.begin(), embedded.end());
  EXPECT_EQ(distinct.size(), embedded.size());
  EXPECT_EQ(distinct.count(kIsrgRootX1), 1u);
#ifndef _WIN32
  std::set<std::string> package;
  for (const auto& entry : fs::directory_iterator(VLQ_TRUST_ANCHOR_DIR)) {
    if (entry.path().extension() != ".crt") continue;
    const std::vector<std::string> one = fingerprints(text_of(entry.path()));
    EXPECT_EQ(one.size(), 1u) << entry.path();
    package.insert(one.begin(), one.end());
  }
  std::vector<std::string> only_embedded;
  std::set_difference(distinct.begin(), distinct.end(), package.begin(), package.end(),
                      std::back_inserter(only_embedded));
  std::vector<std::string> only_packaged;
  std::set_difference(package.begin(), package.end(), distinct.begin(), distinct.end(),
                      std::back_inserter(only_packaged));
  EXPECT_EQ(only_embedded, std::vector<std::string>());
  EXPECT_EQ(only_packaged, std::vector<std::string>());
#endif
}

// The roots are parsed once, into the one store every TLS context is given.
TEST(BuiltInTrustAnchors, AreParsedOnceIntoOneStore) {
  const TrustStore* store = built_in_trust_store();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->size(), std::size_t{VLQ_PACKAGE_ROOT_COUNT});
  EXPECT_EQ(built_in_trust_store(), store);
}

#ifndef _WIN32
constexpr const char* kUnshare = "/usr/bin/unshare";

// CI runs the suite as root, where a mount namespace can always be made:
// there this test must run rather than skip.
bool must_run() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && ::geteuid() == 0;
}

// The system's store is /etc/ssl/certs: libcurl's default bundle and folder
// of roots, and OpenSSL's default folder. The probe runs where that folder
// is a copy whose bundle and hashed names also hold the test server's root,
// with SSL_CERT_FILE and SSL_CERT_DIR naming the root as well, in a mount
// namespace of its own (nothing outside it sees the change). There a plain
// libcurl handle trusts the server; the program's client still refuses it.
TEST(BuiltInTrustAnchors, ARootAddedToTheSystemStoreIsNotTrusted) {
  std::vector<std::string> isolate = {"--mount"};
  if (::geteuid() != 0) isolate = {"--user", "--map-root-user", "--mount"};
  {
    std::vector<std::string> check = isolate;
    check.push_back("true");
    std::string out;
    std::string err;
    if (test::run_to_end(kUnshare, check, {}, &out, &err) != 0) {
      if (must_run())
        FAIL() << "CI runs as root, yet unshare " << isolate.back() << " failed: " << err;
      GTEST_SKIP() << "needs a mount namespace of its own (unshare " << isolate.back()
                   << "): " << err;
    }
  }

  test::UntrustedTlsServer server;
  test::TempDir dir;
  const fs::path store = dir.path() / "certs";
  fs::create_directories(store);
  std::ofstream(store / "ca-certificates.crt", std::ios::binary)
      << text_of("/etc/ssl/certs/ca-certificates.crt") << server.ca_certificate_pem();
  server.write_hashed_root(store);

  std::vector<std::string> args = isolate;
  args.insert(args.end(), {"sh", "-c", R"(mount --bind "$1" /etc/ssl/certs && exec "$2" "$3")",
                           "sh", store.string(), VLQ_TLS_PROBE_BIN,
                           "https://127.0.0.1:" + std::to_string(server.port()) + "/"});
  std::string out;
  std::string err;
  ASSERT_EQ(test::run_to_end(kUnshare, args,
                             {{"SSL_CERT_FILE", (store / "ca-certificates.crt").string()},
                              {"SSL_CERT_DIR", store.string()}},
                             &out, &err),
            0)
      << err;
  EXPECT_EQ(out, "system store: trusted\nclient: refused\n") << err;
  EXPECT_EQ(server.handshakes_completed(), 1) << "the plain handle's only";
}
#endif

}  // namespace
}  // namespace vlq::http::detail
