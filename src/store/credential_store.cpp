#include "store/credential_store.hpp"

#include "base/crypto.hpp"
#include "platform/data_dirs.hpp"
#include "records/json_read.hpp"
#include "records/settings_validation.hpp"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace vlq {

namespace {

constexpr std::string_view kValueRefused =
    "Credential must be nonempty, at most4096bytes and valid for a private HTTP header";
constexpr std::string_view kUserCacheUnavailable = "OS credential-store user cache is unavailable";
constexpr std::string_view kCannotOpenDirectory =
    "Cannot open OS credential-store coordination directory";
constexpr std::string_view kCannotOpenLock = "Cannot open OS credential-store coordination lock";
constexpr std::string_view kCannotLock = "Cannot lock OS credential-store management";
constexpr std::string_view kReadFailed = "OS credential store read failed; no credential fallback";
constexpr std::string_view kRecordInvalid =
    "OS credential record is invalid; no credential fallback";
constexpr std::string_view kBindingMismatch =
    "OS credential binding mismatch; no credential fallback";
constexpr std::string_view kAlreadyExists =
    "OS credential entry already exists; choose a new entry ID";
constexpr std::string_view kCannotEncode = "Cannot encode OS credential record";
constexpr std::string_view kWriteFailed = "OS credential store write failed";
constexpr std::string_view kDeleteFailed = "OS credential store delete failed";

constexpr std::size_t kCredentialValueLimit = 4096;
constexpr std::uint8_t kRecordVersion = 1;
constexpr std::string_view kEntryPrefix = "tvcred_";
constexpr std::size_t kEntryRandomBytes = 16;
constexpr std::string_view kLockFileName = "management.lock";

bool same_binding(const Binding& a, const Binding& b) {
  return a.entry == b.entry && a.provider_id == b.provider_id &&
         a.provider_origin == b.provider_origin;
}

// The encoder writes the secret's bytes as they are, but the reader takes
// only valid UTF-8, so a secret that is not would be stored and then never
// read again. Reading the payload back before it is written refuses such a
// secret, and anything else the reader would not give back unchanged.
bool reads_back(const SecretString& payload, const Binding& binding, const SecretString& secret) {
  auto back = read_json_text<Record>(payload.view());
  return back && back->version == kRecordVersion && same_binding(back->binding, binding) &&
         back->secret == secret;
}

}  // namespace

Result<Binding> new_credential_binding(std::string_view provider_id,
                                       std::string_view provider_origin) {
  auto hex = random_hex(kEntryRandomBytes);
  if (!hex) return hex.error();
  Binding binding;
  binding.entry.reserve(kEntryPrefix.size() + hex->size());
  binding.entry.append(kEntryPrefix).append(hex->view());
  binding.provider_id = provider_id;
  binding.provider_origin = provider_origin;
  return binding;
}

Result<void> check_credential_value(std::string_view value) {
  if (value.empty() || value.size() > kCredentialValueLimit) return Error::of(kValueRefused);
  for (const char c : value) {
    // Space and the whitespace controls (tab, LF, FF, CR) are all below 0x21.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte == 0x7F) return Error::of(kValueRefused);
  }
  return {};
}

VaultRead VaultEntry::read_blob() {
  return vault_->read(name_);
}

VaultStatus VaultEntry::write_blob(std::string_view blob) {
  if (blob.size() > VAULT_BLOB_LIMIT) return VaultStatus::failed;
  return vault_->write(name_, blob);
}

VaultStatus VaultEntry::delete_entry() {
  return vault_->remove(name_);
}

Result<VaultEntry> open_vault_entry(VaultBackend& vault, const Binding& binding) {
  if (auto valid = validate_binding(binding); !valid) return valid.error();
  VaultEntryName name;
  name.entry_id = binding.entry;
  name.target_name.reserve(binding.entry.size() + 1 + VAULT_SERVICE_ID.size());
  name.target_name.append(binding.entry).append(".").append(VAULT_SERVICE_ID);
  return VaultEntry(vault, std::move(name));
}

Result<FileLock> lock_vault_management() {
  const auto base = user_data_base();
  if (!base) return Error::of(kUserCacheUnavailable);
  const std::filesystem::path directory = *base / VAULT_SERVICE_ID;
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return Error::of(kCannotOpenDirectory);
  auto lock = lock_file(directory / kLockFileName, LockWait::block);
  if (!lock) {
    return Error::of(lock.error() == FileLockError::cannot_open ? kCannotOpenLock : kCannotLock);
  }
  return std::move(*lock);
}

Result<std::optional<Record>> read_vault_record(VaultEntry& entry, const Binding& binding,
                                                const FileLock& management_lock) {
  if (!management_lock.held()) {
    throw std::logic_error("read_vault_record without the coordination lock");
  }
  VaultRead read = entry.read_blob();
  if (read.status == VaultStatus::not_found) return std::optional<Record>();
  if (read.status != VaultStatus::ok) return Error::of(kReadFailed);

  auto parsed = read_json_text<Record>(read.payload.view());
  read.payload = SecretString();  // wipes the blob, parsed or not, before anything else
  // The reader's own description is not passed on: the user gets one fixed
  // message, and the payload's layout is nobody's business.
  if (!parsed) return Error::of(kRecordInvalid);
  Record record = std::move(*parsed);

  // Returning early releases the record, which wipes its secret.
  if (record.version != kRecordVersion || !same_binding(record.binding, binding)) {
    return Error::of(kBindingMismatch);
  }
  if (auto valid = check_credential_value(record.secret.view()); !valid) return valid.error();
  return std::optional<Record>(std::move(record));
}

Result<void> create_vault_credential(VaultBackend& vault, const Binding& binding,
                                     const SecretString& secret) {
  if (auto valid = check_credential_value(secret.view()); !valid) return valid.error();
  auto entry = open_vault_entry(vault, binding);
  if (!entry) return entry.error();
  auto lock = lock_vault_management();
  if (!lock) return lock.error();

  // Test and write under one hold of the lock, so that no other connector
  // process can create the same entry in between.
  {
    auto existing = read_vault_record(*entry, binding, *lock);
    if (!existing) return existing.error();  // an unreadable entry is kept as it is
    if (existing->has_value()) return Error::of(kAlreadyExists);
  }

  SecretString payload;
  {
    const Record record{kRecordVersion, clone_binding(binding), secret.clone()};
    payload = encode_vault_record(record);
  }
  if (!reads_back(payload, binding, secret)) return Error::of(kCannotEncode);
  if (entry->write_blob(payload.view()) != VaultStatus::ok) return Error::of(kWriteFailed);
  return {};
}

Result<void> delete_vault_credential(VaultBackend& vault, const Binding& binding) {
  auto entry = open_vault_entry(vault, binding);
  if (!entry) return entry.error();
  auto lock = lock_vault_management();
  if (!lock) return lock.error();

  {
    // Only an entry that provably belongs to this binding is deleted.
    auto existing = read_vault_record(*entry, binding, *lock);
    if (!existing) return existing.error();
    if (!existing->has_value()) return {};
  }
  switch (entry->delete_entry()) {
    case VaultStatus::ok:
    case VaultStatus::not_found:  // gone meanwhile, by a hand outside the connector
      return {};
    case VaultStatus::failed:
      break;
  }
  return Error::of(kDeleteFailed);
}

Result<bool> vault_credential_exists(VaultBackend& vault, const Binding& binding) {
  auto entry = open_vault_entry(vault, binding);
  if (!entry) return entry.error();
  auto lock = lock_vault_management();
  if (!lock) return lock.error();

  auto existing = read_vault_record(*entry, binding, *lock);
  if (!existing) return existing.error();
  return existing->has_value();
}

}  // namespace vlq
