// The vault on Linux: the freedesktop Secret Service (GNOME Keyring,
// KWallet) through libsecret's synchronous password calls.
//
// One item per entry: the schema named VAULT_SERVICE_ID with the one
// attribute "entry" (the entry id), the target name as the label, and the
// payload as the secret, stored as text/plain in the default collection.
// libsecret adds the schema name as the attribute "xdg:schema" and matches
// on it, so items of other programs never answer our look-ups.
//
// The binary variants of the calls are used so that the payload's exact
// length travels both ways: a stored payload with a NUL byte in it must be
// seen whole (and refused by the record check), not cut short at the NUL.

#include "platform/vault_backend.hpp"

#include <libsecret/secret.h>

namespace vlq {

namespace {

const SecretSchema* vault_schema() {
  static const SecretSchema schema = {
      .name = VAULT_SERVICE_ID.data(),  // a literal, so NUL-terminated
      .flags = SECRET_SCHEMA_NONE,
      .attributes = {{"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      .reserved = 0,
      .reserved1 = nullptr,
      .reserved2 = nullptr,
      .reserved3 = nullptr,
      .reserved4 = nullptr,
      .reserved5 = nullptr,
      .reserved6 = nullptr,
      .reserved7 = nullptr,
  };
  return &schema;
}

// Wipes the secret bytes of a SecretValue and frees it. libsecret keeps
// secrets in locked memory and clears that on free, but when it cannot lock
// memory it falls back to the ordinary heap and frees without clearing; the
// explicit wipe covers that case.
void wipe_and_unref(SecretValue* value) {
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The value came from our own call and no one else holds a reference, so
  // its buffer is ours to overwrite.
  secure_wipe(const_cast<gchar*>(bytes), length);
  secret_value_unref(value);
}

class SecretServiceVault final : public VaultBackend {
 public:
  VaultRead read(const VaultEntryName& name) override {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(
        vault_schema(), nullptr, &error, "entry", name.entry_id.c_str(), nullptr);
    VaultRead result;
    if (error != nullptr) {
      g_error_free(error);
      if (value != nullptr) wipe_and_unref(value);
      result.status = VaultStatus::failed;
      return result;
    }
    if (value == nullptr) {
      result.status = VaultStatus::not_found;
      return result;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    result.payload = SecretString(std::string_view(bytes, length));
    wipe_and_unref(value);
    result.status = VaultStatus::ok;
    return result;
  }

  VaultStatus write(const VaultEntryName& name, std::string_view payload) override {
    // libsecret refuses an empty value; the credential store never writes one.
    if (payload.empty()) return VaultStatus::failed;
    // secret_value_new copies the payload into libsecret's locked memory.
    SecretValue* value =
        secret_value_new(payload.data(), static_cast<gssize>(payload.size()), "text/plain");
    GError* error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(
        vault_schema(), SECRET_COLLECTION_DEFAULT, name.target_name.c_str(), value, nullptr, &error,
        "entry", name.entry_id.c_str(), nullptr);
    wipe_and_unref(value);
    if (error != nullptr) {
      g_error_free(error);
      return VaultStatus::failed;
    }
    return stored ? VaultStatus::ok : VaultStatus::failed;
  }

  VaultStatus remove(const VaultEntryName& name) override {
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(vault_schema(), nullptr, &error, "entry",
                                                        name.entry_id.c_str(), nullptr);
    if (error != nullptr) {
      g_error_free(error);
      return VaultStatus::failed;
    }
    // Without an error, false means that no item matched.
    return removed ? VaultStatus::ok : VaultStatus::not_found;
  }
};

}  // namespace

std::unique_ptr<VaultBackend> make_os_vault_backend() {
  return std::make_unique<SecretServiceVault>();
}

}  // namespace vlq
