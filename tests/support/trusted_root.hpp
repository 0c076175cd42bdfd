#pragma once
// Windows only: a root certificate in the local machine's trusted root
// store (kept in the registry; Windows trusts it for every user), for one
// scope, or until another process removes it. Adding needs the right to
// change the machine's store. Needs crypt32.

#include "support/windows_api.hpp"

#include <wincrypt.h>

#include <string>
#include <vector>

namespace vlq::test {

class TrustedRoot {
 public:
  // Adds the certificate given as PEM text; added() tells whether it is in
  // the store now.
  explicit TrustedRoot(const std::string& pem) {
    HCERTSTORE store = open_store();
    if (store == nullptr) return;
    const std::vector<BYTE> der = der_of(pem);
    if (!der.empty()) {
      ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                         static_cast<DWORD>(der.size()),
                                         CERT_STORE_ADD_REPLACE_EXISTING, &added_);
    }
    ::CertCloseStore(store, 0);
  }
  ~TrustedRoot() {
    if (added_ != nullptr) ::CertDeleteCertificateFromStore(added_);  // frees it too
  }
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;

  bool added() const { return added_ != nullptr; }
  // Leaves the certificate in the store when this object goes.
  void keep() {
    if (added_ != nullptr) ::CertFreeCertificateContext(added_);
    added_ = nullptr;
  }

  // Removes the certificate given as PEM text from the store; true when it
  // is not there afterwards.
  static bool remove(const std::string& pem) {
    HCERTSTORE store = open_store();
    if (store == nullptr) return false;
    const std::vector<BYTE> der = der_of(pem);
    PCCERT_CONTEXT wanted = der.empty()
                                ? nullptr
                                : ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                                 static_cast<DWORD>(der.size()));
    bool removed = false;
    if (wanted != nullptr) {
      PCCERT_CONTEXT found = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                          CERT_FIND_EXISTING, wanted, nullptr);
      removed = found == nullptr || ::CertDeleteCertificateFromStore(found);
      ::CertFreeCertificateContext(wanted);
    }
    ::CertCloseStore(store, 0);
    return removed;
  }

 private:
  static HCERTSTORE open_store() {
    return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE,
                           L"Root");
  }
  static std::vector<BYTE> der_of(const std::string& pem) {
    DWORD size = 0;
    if (!::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                                CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      return {};
    }
    std::vector<BYTE> der(size);
    if (!::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                                CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
      return {};
    }
    der.resize(size);
    return der;
  }

  PCCERT_CONTEXT added_ = nullptr;
};

}  // namespace vlq::test
