// The vault on Windows: generic credentials of the Credential Manager, one
// per entry, found by their target name (the entry id, a full stop and
// VAULT_SERVICE_ID), with the entry id as user name, an empty alias, a
// fixed comment, enterprise persistence and the payload as the blob.
//
// The blob limit is checked here before the call: the documented limit is
// 2560 bytes, but not every implementation of CredWriteW refuses more, and
// an entry that one system took could not be read back on another.

#include "platform/vault_backend.hpp"

#include "platform/windows/wide_text.hpp"

// clang-format off
#include <windows.h>
#include <wincred.h>
// clang-format on

namespace vlq {

namespace {

constexpr std::size_t kBlobLimit = 2560;
constexpr const wchar_t* kComment = L"Velquist Connector vault entry, format 1";

// Releases a credential that CredReadW gave, after wiping its blob.
struct CredentialFree {
  void operator()(CREDENTIALW* credential) const {
    if (credential->CredentialBlob != nullptr) {
      secure_wipe(credential->CredentialBlob, credential->CredentialBlobSize);
    }
    ::CredFree(credential);
  }
};

class CredentialManagerVault final : public VaultBackend {
 public:
  VaultRead read(const VaultEntryName& name) override {
    VaultRead result;
    const std::wstring target = windows::widen(name.target_name);
    CREDENTIALW* raw = nullptr;
    if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
      result.status =
          ::GetLastError() == ERROR_NOT_FOUND ? VaultStatus::not_found : VaultStatus::failed;
      return result;
    }
    std::unique_ptr<CREDENTIALW, CredentialFree> credential(raw);
    result.payload = SecretString(std::string_view(
        reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize));
    result.status = VaultStatus::ok;
    return result;
  }

  VaultStatus write(const VaultEntryName& name, std::string_view payload) override {
    if (payload.size() > kBlobLimit) return VaultStatus::failed;
    std::wstring target = windows::widen(name.target_name);
    std::wstring user = windows::widen(name.entry_id);
    std::wstring alias;
    std::wstring comment = kComment;
    // The system takes a writable blob; this copy is wiped whatever happens.
    std::vector<unsigned char, WipingAllocator<unsigned char>> blob(payload.begin(), payload.end());
    CREDENTIALW credential{};
    credential.Flags = 0;
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.Comment = comment.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = blob.empty() ? nullptr : blob.data();
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    credential.AttributeCount = 0;
    credential.Attributes = nullptr;
    credential.TargetAlias = alias.data();
    credential.UserName = user.data();
    return ::CredWriteW(&credential, 0) ? VaultStatus::ok : VaultStatus::failed;
  }

  VaultStatus remove(const VaultEntryName& name) override {
    const std::wstring target = windows::widen(name.target_name);
    if (::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return VaultStatus::ok;
    return ::GetLastError() == ERROR_NOT_FOUND ? VaultStatus::not_found : VaultStatus::failed;
  }
};

}  // namespace

std::unique_ptr<VaultBackend> make_os_vault_backend() {
  return std::make_unique<CredentialManagerVault>();
}

}  // namespace vlq
