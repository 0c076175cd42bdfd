// The vault on Linux: the freedesktop Secret Service (GNOME Keyring,
// KWallet) through libsecret's synchronous calls.
//
// One item per entry: the schema named VAULT_SERVICE_ID with the one
// attribute "entry" (the entry id), the target name as the label, and the
// payload as the secret, stored as text/plain in the default collection.
// libsecret adds the schema name as the attribute "xdg:schema" and matches
// on it, so items of other programs never answer our look-ups.
//
// A collection can be locked: a keyring that was not unlocked at login or
// was locked again, and on a machine without a desktop (an SSH session) no
// unlock prompt can appear. Its items are still found by a search, but
// their secrets cannot be read, and libsecret's simple password calls then
// answer exactly as if there were no item. So every operation first
// searches for the entry's items itself, locked ones included and without
// unlocking anything, and only an entry with no item at all is reported as
// absent. A locked item, or more than one item for one entry, is an entry
// that exists but cannot be used: read and remove fail on it, and write
// fails rather than put a second item beside it. Only creating the item in
// a locked default collection lets libsecret ask the user to unlock it; when
// no one can answer, the write fails.
//
// Reads are on every gateway request's path, so they use the service's
// object paths directly: one search and one secret fetch, two round trips.
// An item object (a D-Bus proxy) would cost a match rule on the bus and a
// property load besides, more than doubling a read; writes, which are rare,
// still use one to replace an item's secret.
//
// Payloads travel with their exact length both ways: a stored payload with
// a NUL byte in it must be seen whole (and refused by the record check),
// not cut short at the NUL.

// The object-path calls live in libsecret's header behind this switch.
#define SECRET_API_SUBJECT_TO_CHANGE 1

#include "platform/vault_backend.hpp"

#include <libsecret/secret.h>

#include <cstddef>
#include <memory>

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
  // The value came from our own call and has no other reference, so the
  // buffer is ours to overwrite.
  secure_wipe(const_cast<gchar*>(bytes), length);
  secret_value_unref(value);
}

// The error slot of one GLib call, freed on every path out.
class CallError {
 public:
  CallError() = default;
  CallError(const CallError&) = delete;
  CallError& operator=(const CallError&) = delete;
  ~CallError() { g_clear_error(&error_); }

  GError** out() { return &error_; }
  bool set() const { return error_ != nullptr; }

 private:
  GError* error_ = nullptr;
};

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

struct PathsFree {
  void operator()(gchar** paths) const { g_strfreev(paths); }
};

std::size_t count(const gchar* const* paths) {
  std::size_t n = 0;
  while (paths != nullptr && paths[n] != nullptr) ++n;
  return n;
}

// What a search for one entry found: no item (not_found), exactly one
// unlocked item (ok, `path` is its object path), or something that cannot
// be used (failed: no service, a failed search, a locked item, several
// items).
struct Lookup {
  VaultStatus status = VaultStatus::failed;
  std::unique_ptr<SecretService, ObjectUnref> service;
  std::unique_ptr<gchar*, PathsFree> unlocked;
  std::unique_ptr<gchar*, PathsFree> locked;
  const gchar* path = nullptr;
};

GHashTable* entry_attributes(const VaultEntryName& name) {
  return secret_attributes_build(vault_schema(), "entry", name.entry_id.c_str(), nullptr);
}

Lookup look_up(const VaultEntryName& name) {
  Lookup lookup;
  CallError error;
  lookup.service.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
  if (error.set() || !lookup.service) return lookup;

  // Every matching item, locked ones in their own list; nothing is
  // unlocked and no prompt is shown.
  GHashTable* attributes = entry_attributes(name);
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  const gboolean searched = secret_service_search_for_dbus_paths_sync(
      lookup.service.get(), vault_schema(), attributes, nullptr, &unlocked, &locked, error.out());
  g_hash_table_unref(attributes);
  lookup.unlocked.reset(unlocked);
  lookup.locked.reset(locked);
  if (!searched || error.set()) return lookup;

  const std::size_t open = count(unlocked);
  const std::size_t closed = count(locked);
  if (open + closed == 0) {
    lookup.status = VaultStatus::not_found;
  } else if (open == 1 && closed == 0) {
    lookup.status = VaultStatus::ok;
    lookup.path = unlocked[0];
  }
  return lookup;
}

class SecretServiceVault final : public VaultBackend {
 public:
  VaultRead read(const VaultEntryName& name) override {
    VaultRead result;
    Lookup lookup = look_up(name);
    if (lookup.status != VaultStatus::ok) {
      result.status = lookup.status;
      return result;
    }
    CallError error;
    // NULL when the item was locked or deleted between the search and the
    // fetch.
    SecretValue* value = secret_service_get_secret_for_dbus_path_sync(
        lookup.service.get(), lookup.path, nullptr, error.out());
    if (value == nullptr || error.set()) {
      if (value != nullptr) wipe_and_unref(value);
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
    Lookup lookup = look_up(name);
    // An entry that exists but cannot be used keeps its item, and a new one
    // beside it would make two.
    if (lookup.status == VaultStatus::failed) return VaultStatus::failed;

    // secret_value_new copies the payload into libsecret's locked memory.
    SecretValue* value =
        secret_value_new(payload.data(), static_cast<gssize>(payload.size()), "text/plain");
    CallError error;
    gboolean stored = FALSE;
    if (lookup.status == VaultStatus::ok) {
      // Replaces the payload of the one item, in whichever collection it is.
      std::unique_ptr<SecretItem, ObjectUnref> item(secret_item_new_for_dbus_path_sync(
          lookup.service.get(), lookup.path, SECRET_ITEM_NONE, nullptr, error.out()));
      if (item && !error.set()) {
        stored = secret_item_set_secret_sync(item.get(), value, nullptr, error.out());
      }
    } else {
      GHashTable* attributes = entry_attributes(name);
      stored = secret_service_store_sync(lookup.service.get(), vault_schema(), attributes,
                                         SECRET_COLLECTION_DEFAULT, name.target_name.c_str(), value,
                                         nullptr, error.out());
      g_hash_table_unref(attributes);
    }
    wipe_and_unref(value);
    return stored && !error.set() ? VaultStatus::ok : VaultStatus::failed;
  }

  VaultStatus remove(const VaultEntryName& name) override {
    Lookup lookup = look_up(name);
    if (lookup.status != VaultStatus::ok) return lookup.status;
    CallError error;
    const gboolean deleted = secret_service_delete_item_dbus_path_sync(
        lookup.service.get(), lookup.path, nullptr, error.out());
    return deleted && !error.set() ? VaultStatus::ok : VaultStatus::failed;
  }
};

}  // namespace

std::unique_ptr<VaultBackend> make_os_vault_backend() {
  return std::make_unique<SecretServiceVault>();
}

}  // namespace vlq
