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
// Payloads travel with their exact length both ways: a stored payload with
// a NUL byte in it must be seen whole (and refused by the record check),
// not cut short at the NUL.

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
  // The value came from our own call; the only other reference to it is the
  // cache of an item proxy of ours that is released right after, so the
  // buffer is ours to overwrite, and wiping it wipes that copy too.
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

struct ItemsFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};

// What a search for one entry found: no item (not_found), exactly one
// unlocked item (ok, `item` is it), or something that cannot be used
// (failed: no service, a failed search, a locked item, several items).
struct Lookup {
  VaultStatus status = VaultStatus::failed;
  std::unique_ptr<SecretService, ObjectUnref> service;
  std::unique_ptr<GList, ItemsFree> items;  // holds the references of the items found
  SecretItem* item = nullptr;
};

GHashTable* entry_attributes(const VaultEntryName& name) {
  return secret_attributes_build(vault_schema(), "entry", name.entry_id.c_str(), nullptr);
}

Lookup look_up(const VaultEntryName& name) {
  Lookup lookup;
  CallError error;
  lookup.service.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
  if (error.set() || !lookup.service) return lookup;

  // Every matching item, locked ones included; without SECRET_SEARCH_UNLOCK
  // nothing is unlocked and no prompt is shown.
  GHashTable* attributes = entry_attributes(name);
  lookup.items.reset(secret_service_search_sync(lookup.service.get(), vault_schema(), attributes,
                                                SECRET_SEARCH_ALL, nullptr, error.out()));
  g_hash_table_unref(attributes);
  if (error.set()) return lookup;

  GList* items = lookup.items.get();
  if (items == nullptr) {
    lookup.status = VaultStatus::not_found;
  } else if (items->next == nullptr && !secret_item_get_locked(SECRET_ITEM(items->data))) {
    lookup.status = VaultStatus::ok;
    lookup.item = SECRET_ITEM(items->data);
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
    const gboolean loaded = secret_item_load_secret_sync(lookup.item, nullptr, error.out());
    // NULL when the item was locked between the search and the load.
    SecretValue* value = secret_item_get_secret(lookup.item);
    if (!loaded || error.set() || value == nullptr) {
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
      stored = secret_item_set_secret_sync(lookup.item, value, nullptr, error.out());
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
    const gboolean deleted = secret_item_delete_sync(lookup.item, nullptr, error.out());
    return deleted && !error.set() ? VaultStatus::ok : VaultStatus::failed;
  }
};

}  // namespace

std::unique_ptr<VaultBackend> make_os_vault_backend() {
  return std::make_unique<SecretServiceVault>();
}

}  // namespace vlq
