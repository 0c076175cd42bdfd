/*
 * Builds a private keyring collection through the Secret Service over the session bus and drives
 * it with synchronous D-Bus calls. The constructor runs State::make, which opens a plain session
 * and then creates the collection with a random master password; the first failure's message is
 * kept and made() reports it. store, lock, unlock and count_items all go through State::call and
 * use the session and collection path that make recorded. State's destructor deletes the
 * collection, then closes the session, then drops the bus.
 */
#include "support/test_collection.hpp"

#include "base/constants.hpp"
#include "base/crypto.hpp"

#include <gio/gio.h>

#include <string>

namespace vlq::test {

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kService = "org.freedesktop.Secret.Service";
constexpr const char* kCollection = "org.freedesktop.Secret.Collection";
constexpr const char* kSession = "org.freedesktop.Secret.Session";
// GNOME Keyring's own interface for collections with a given password.
constexpr const char* kKeyringInternal =
    "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

// An ay of exactly the text's bytes, with no terminating NUL; GLib copies the data, so the view
// need not outlive the variant.
GVariant* bytes(std::string_view text) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
}

// The same attributes are used when writing and when searching, so count_items matches what store
// wrote for the same entry_id.
GVariant* connector_attributes(std::string_view entry_id) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&builder, "{ss}", "entry", std::string(entry_id).c_str());
  g_variant_builder_add(&builder, "{ss}", "xdg:schema", VAULT_SERVICE_ID.data());
  return g_variant_builder_end(&builder);
}

}  // namespace

struct TestCollection::State {
  GDBusConnection* bus = nullptr;
  std::string session;  // a "plain" session: secrets travel unencrypted on the private bus
  std::string password;
  std::string path;
  std::string failure;

  // Deleting and closing need the bus, so the bus is released last; an empty path or session means
  // make stopped before that step.
  ~State() {
    if (!path.empty()) (void)call(path.c_str(), kCollection, "Delete", nullptr, nullptr);
    if (!session.empty()) (void)call(session.c_str(), kSession, "Close", nullptr, nullptr);
    if (bus != nullptr) g_object_unref(bus);
  }

  // One method call; the reply (when `reply` is given) belongs to the caller.
  ::testing::AssertionResult call(const char* object, const char* interface, const char* method,
                                  GVariant* parameters, GVariant** reply) {
    GError* error = nullptr;
    GVariant* result =
        g_dbus_connection_call_sync(bus, kBusName, object, interface, method, parameters, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    // On failure GLib fills error, which is freed after its message is copied into the result.
    if (result == nullptr) {
      auto failed = ::testing::AssertionFailure() << method << ": " << error->message;
      g_error_free(error);
      return failed;
    }
    if (reply != nullptr) {
      *reply = result;
    } else {
      g_variant_unref(result);
    }
    return ::testing::AssertionSuccess();
  }

  GVariant* secret(std::string_view value) const {
    // The secret struct is session, parameters, value and content type; a plain session takes
    // empty parameters.
    return g_variant_new("(o@ay@ays)", session.c_str(), bytes(""), bytes(value), "text/plain");
  }

  std::string make() {
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      std::string message = error->message;
      g_error_free(error);
      return message;
    }
    GVariant* reply = nullptr;
    // The plain algorithm takes an empty string as input; the reply's output variant is skipped
    // and only the session path is kept.
    if (auto r = call(kServicePath, kService, "OpenSession",
                      g_variant_new("(sv)", "plain", g_variant_new_string("")), &reply);
        !r) {
      return r.message();
    }
    const char* opened = nullptr;
    g_variant_get(reply, "(v&o)", nullptr, &opened);
    session = opened;
    g_variant_unref(reply);

    // A random password and label for each object, so collections of tests running beside each
    // other do not collide.
    password = std::string(random_hex(16).value().view());
    const std::string label = "vlq test " + std::string(random_hex(8).value().view());
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string(label.c_str()));
    // Nested variants given with @ and the parameters passed to the call are floating, so the call
    // takes them over and nothing here unreferences them.
    if (auto r = call(kServicePath, kKeyringInternal, "CreateWithMasterPassword",
                      g_variant_new("(a{sv}@(oayays))", &properties, secret(password)), &reply);
        !r) {
      return r.message();
    }
    const char* created = nullptr;
    g_variant_get(reply, "(&o)", &created);
    path = created;
    g_variant_unref(reply);
    return {};
  }
};

// An empty result from make means success; any message is kept for made().
TestCollection::TestCollection() : state_(std::make_unique<State>()) {
  state_->failure = state_->make();
}

TestCollection::~TestCollection() = default;

::testing::AssertionResult TestCollection::made() const {
  if (state_->failure.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no test collection: " << state_->failure;
}

::testing::AssertionResult TestCollection::store(std::string_view entry_id, std::string_view label,
                                                 std::string_view payload) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                        g_variant_new_string(std::string(label).c_str()));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                        connector_attributes(entry_id));
  // The final FALSE asks not to replace an existing item, which is why a repeated entry_id adds a
  // second one.
  return state_->call(
      state_->path.c_str(), kCollection, "CreateItem",
      g_variant_new("(a{sv}@(oayays)b)", &properties, state_->secret(payload), FALSE), nullptr);
}

::testing::AssertionResult TestCollection::lock() {
  // The ^ao format reads a NULL-terminated array of strings.
  const char* objects[] = {state_->path.c_str(), nullptr};
  GVariant* reply = nullptr;
  if (auto r =
          state_->call(kServicePath, kService, "Lock", g_variant_new("(^ao)", objects), &reply);
      !r) {
    return r;
  }
  // Locking a collection needs no prompt; one asked for means it is not locked.
  const char* prompt = nullptr;
  // The reply is the locked objects and a prompt path; the locked list is skipped.
  g_variant_get(reply, "(@ao&o)", nullptr, &prompt);
  const bool locked = std::string_view(prompt) == "/";
  g_variant_unref(reply);
  if (!locked) return ::testing::AssertionFailure() << "Lock asked for a prompt";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult TestCollection::unlock() {
  return state_->call(
      kServicePath, kKeyringInternal, "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", state_->path.c_str(), state_->secret(state_->password)),
      nullptr);
}

int TestCollection::count_items(std::string_view entry_id) {
  GVariant* reply = nullptr;
  // SearchItems searches every collection and answers unlocked and locked item paths in separate
  // arrays, which are summed.
  if (!state_->call(kServicePath, kService, "SearchItems",
                    g_variant_new("(@a{ss})", connector_attributes(entry_id)), &reply)) {
    return -1;
  }
  GVariant* unlocked = nullptr;
  GVariant* locked = nullptr;
  g_variant_get(reply, "(@ao@ao)", &unlocked, &locked);
  const auto count =
      static_cast<int>(g_variant_n_children(unlocked) + g_variant_n_children(locked));
  g_variant_unref(unlocked);
  g_variant_unref(locked);
  g_variant_unref(reply);
  return count;
}

}  // namespace vlq::test
