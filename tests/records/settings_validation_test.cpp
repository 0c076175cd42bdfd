/*
 * Tests the credential binding rules and settings validation. canonical_provider_origin turns an
 * endpoint into a scheme, host and optional port. validate_binding checks a binding's entry,
 * provider id and origin in that order, and binding_differs_from_endpoint compares a binding with
 * an endpoint's origin. validate_settings applies the settings rules in a fixed order, and the
 * constants hold the exact messages each table expects.
 */
#include "records/settings_validation.hpp"

#include "base/constants.hpp"
#include "records/binding.hpp"
#include "records/settings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vlq {
namespace {

constexpr const char* kNotAllowed =
    "Credential provider requires HTTPS or loopback HTTP without credentials/query/fragment";
constexpr const char* kInvalidEndpoint = "Invalid credential provider endpoint";
constexpr const char* kBadEntry =
    "Credential entry must be tvcred_ followed by 32 lowercase hexadecimal characters";
constexpr const char* kBadProvider =
    "Credential provider must match the native connection provider";
constexpr const char* kInvalidOrigin = "Invalid credential provider origin";
constexpr const char* kNotCanonical =
    "Credential provider origin must be canonical scheme://host[:port], without a path";

// tvcred_ followed by 32 lowercase hex digits, the form kBadEntry asks for. kEntry.substr(0, 38)
// keeps the 7-byte prefix and 31 digits.
const std::string kEntry = "tvcred_0123456789abcdef0123456789abcdef";

// A row is accepted exactly when message is null; origin is ignored otherwise.
struct OriginRow {
  const char* name;
  std::string endpoint;
  std::string origin;   // the expected origin, when accepted
  const char* message;  // the expected message, when refused
};

TEST(CanonicalProviderOrigin, Table) {
  // Accepted rows show the normalisation: host lower-cased and IDNA-encoded, default port dropped,
  // path removed, short and hex IPv4 and full IPv6 loopback compressed, and an empty user name
  // dropped. http is allowed only for loopback hosts, including localhost but not localhost with a
  // trailing dot. Credentials, even an empty query or fragment, other schemes and hostless URLs
  // give kNotAllowed, and text that does not parse gives kInvalidEndpoint.
  const OriginRow rows[] = {
      {"https upper-case host, explicit 443, path", "https://API.Example.COM:443/v1/x",
       "https://api.example.com", nullptr},
      {"http loopback with port and path", "http://127.0.0.1:8080/v1", "http://127.0.0.1:8080",
       nullptr},
      {"short IPv4 loopback", "http://127.1:8080", "http://127.0.0.1:8080", nullptr},
      {"hex IPv4 loopback", "http://0x7f.0.0.1/", "http://127.0.0.1", nullptr},
      {"full IPv6 loopback", "http://[0:0:0:0:0:0:0:1]:11434/v1", "http://[::1]:11434", nullptr},
      {"localhost", "http://LocalHost:1234", "http://localhost:1234", nullptr},
      {"http default port dropped", "http://127.0.0.1:80/", "http://127.0.0.1", nullptr},
      {"https other port kept", "https://example.com:8443/", "https://example.com:8443", nullptr},
      {"empty user name is no credential", "https://@example.com/", "https://example.com", nullptr},
      {"non-ASCII host in IDNA form",
       "https://b\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example", nullptr},
      {"http on a private address", "http://192.168.1.5:8080/v1", "", kNotAllowed},
      {"http on another loopback address", "http://127.0.0.2/", "", kNotAllowed},
      {"http on a domain", "http://example.com/", "", kNotAllowed},
      {"http on localhost. with a dot", "http://localhost./", "", kNotAllowed},
      {"https with user name", "https://user@example.com/", "", kNotAllowed},
      {"https with password only", "https://:pw@example.com/", "", kNotAllowed},
      {"bare query", "https://example.com/?", "", kNotAllowed},
      {"bare fragment", "https://example.com/#", "", kNotAllowed},
      {"query", "http://127.0.0.1:1/v1?a=b", "", kNotAllowed},
      {"other scheme", "ftp://example.com/", "", kNotAllowed},
      {"no host", "mailto:someone", "", kNotAllowed},
      {"file URL", "file:///etc/passwd", "", kNotAllowed},
      {"empty text", "", "", kInvalidEndpoint},
      {"relative reference", "/v1/models", "", kInvalidEndpoint},
      {"no scheme", "127.0.0.1:8080", "", kInvalidEndpoint},
      {"bad port", "https://example.com:99999/", "", kInvalidEndpoint},
  };
  for (const OriginRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto origin = canonical_provider_origin(row.endpoint);
    if (row.message == nullptr) {
      ASSERT_TRUE(origin) << origin.error().message;
      EXPECT_EQ(*origin, row.origin);
    } else {
      ASSERT_FALSE(origin) << *origin;
      EXPECT_EQ(origin.error().message, row.message);
      // Every refused row must carry status 0 along with its message.
      EXPECT_EQ(origin.error().status, 0u);
    }
  }
}

struct BindingRow {
  const char* name;
  Binding binding;
  const char* message;  // none when valid
};

TEST(ValidateBinding, Table) {
  const std::string long_host = std::string(500, 'a') + ".example";
  // Checks run in order: the entry, then the provider id, then whether the origin parses, whether
  // it is allowed, and finally whether it is already canonical. An origin that
  // canonical_provider_origin refuses reports kNotAllowed. One it accepts must equal its own
  // canonical form and fit in 512 bytes.
  const BindingRow rows[] = {
      {"compatible https", {kEntry, "compatible", "https://api.cerebras.ai"}, nullptr},
      {"nvidia", {kEntry, "nvidia", "https://integrate.api.nvidia.com"}, nullptr},
      {"openrouter passes the form check", {kEntry, "openrouter", "https://x.example"}, nullptr},
      {"loopback with port", {kEntry, "compatible", "http://127.0.0.1:18763"}, nullptr},
      {"IPv6 loopback", {kEntry, "compatible", "http://[::1]:8000"}, nullptr},
      {"upper-case hex digit",
       {"tvcred_0123456789ABCDEF0123456789abcdef", "compatible", "https://a.example"},
       kBadEntry},
      {"31 digits", {kEntry.substr(0, 38), "compatible", "https://a.example"}, kBadEntry},
      {"33 digits", {kEntry + "0", "compatible", "https://a.example"}, kBadEntry},
      {"other prefix",
       {"tvcrex_0123456789abcdef0123456789abcdef", "compatible", "https://a.example"},
       kBadEntry},
      {"hex digit beyond f",
       {"tvcred_0123456789abcdef0123456789abcdeg", "compatible", "https://a.example"},
       kBadEntry},
      {"empty entry", {"", "compatible", "https://a.example"}, kBadEntry},
      {"entry is checked first", {"x", "Compatible", "nonsense"}, kBadEntry},
      {"provider in other case", {kEntry, "Compatible", "https://a.example"}, kBadProvider},
      {"unknown provider", {kEntry, "cerebras", "https://a.example"}, kBadProvider},
      {"provider before origin", {kEntry, "", "nonsense"}, kBadProvider},
      {"origin is no URL", {kEntry, "compatible", "api.example.com"}, kInvalidOrigin},
      {"origin is empty", {kEntry, "compatible", ""}, kInvalidOrigin},
      {"origin is a relative path", {kEntry, "compatible", "/v1"}, kInvalidOrigin},
      {"trailing slash", {kEntry, "compatible", "https://a.example/"}, kNotCanonical},
      {"path", {kEntry, "compatible", "https://a.example/v1"}, kNotCanonical},
      {"default port written", {kEntry, "compatible", "https://a.example:443"}, kNotCanonical},
      {"upper-case host", {kEntry, "compatible", "https://A.example"}, kNotCanonical},
      {"short IPv4 form", {kEntry, "compatible", "http://127.1:8080"}, kNotCanonical},
      {"canonical but over 512 bytes",
       {kEntry, "compatible", "https://" + long_host},
       kNotCanonical},
      {"http on a private address", {kEntry, "compatible", "http://10.0.0.1:8080"}, kNotAllowed},
      {"user name", {kEntry, "compatible", "https://u@a.example"}, kNotAllowed},
      {"query", {kEntry, "compatible", "https://a.example?"}, kNotAllowed},
  };
  for (const BindingRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto valid = validate_binding(row.binding);
    if (row.message == nullptr) {
      EXPECT_TRUE(valid) << valid.error().message;
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().message, row.message);
    }
  }
}

TEST(ValidateBinding, OriginOfExactly512BytesPasses) {
  const std::string origin = "https://" + std::string(504 - 8, 'a') + ".example";
  ASSERT_EQ(origin.size(), 512u);
  EXPECT_TRUE(validate_binding({kEntry, "compatible", origin}));
}

TEST(BindingDiffersFromEndpoint, Table) {
  struct Row {
    const char* name;
    std::string endpoint;
    Binding binding;
    bool differs;
  };
  const Row rows[] = {
      {"same loopback origin",
       "http://127.0.0.1:8080/v1",
       {kEntry, "compatible", "http://127.0.0.1:8080"},
       false},
      {"same origin through normalisation",
       "http://127.1:8080/v1/",
       {kEntry, "compatible", "http://127.0.0.1:8080"},
       false},
      {"provider id not compatible",
       "http://127.0.0.1:8080/v1",
       {kEntry, "nvidia", "http://127.0.0.1:8080"},
       true},
      {"other port",
       "http://127.0.0.1:8081/v1",
       {kEntry, "compatible", "http://127.0.0.1:8080"},
       true},
      {"localhost is not 127.0.0.1",
       "http://localhost:8080/v1",
       {kEntry, "compatible", "http://127.0.0.1:8080"},
       true},
      {"endpoint refused",
       "http://10.0.0.1:8080/v1",
       {kEntry, "compatible", "http://10.0.0.1:8080"},
       true},
      {"endpoint no URL", "nonsense", {kEntry, "compatible", "nonsense"}, true},
      {"binding origin not canonical",
       "http://127.0.0.1:8080/v1",
       {kEntry, "compatible", "http://127.0.0.1:8080/"},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(binding_differs_from_endpoint(row.endpoint, row.binding), row.differs);
  }
}

// Repeats one digit 32 times after tvcred_, giving a well-formed entry for any digit 0 to 9 and a
// distinct entry per binding.
Binding entry_binding(char digit, std::string provider_id, std::string_view origin) {
  return {"tvcred_" + std::string(32, digit), std::move(provider_id), std::string(origin)};
}

Settings valid_settings() {
  Settings s;
  s.version = 1;
  s.port = 18763;
  s.local_auth = entry_binding('0', "compatible", "http://127.0.0.1:18763");
  s.provider_keys[HostedProvider::nvidia] = entry_binding('1', "nvidia", NVIDIA_API_ORIGIN);
  s.provider_keys[HostedProvider::cerebras] = entry_binding('2', "compatible", CEREBRAS_API_ORIGIN);
  s.account = entry_binding('3', "compatible", SERVICE_BASE_URL);
  s.selection = Selection{
      HostedProvider::nvidia, {"m", {}, {}, {}, {}, {}, {}}, ClientKind::hermes, ClientMode::agent};
  s.local_selection = LocalSelection{
      "http://127.0.0.1:8080/v1", {"local", {}, {}, {}, {}, {}, {}}, ClientKind::codex_toml};
  s.local_api_key = entry_binding('4', "compatible", "http://127.0.0.1:8080");
  s.processing_consent_revision = "anything at all";
  community::Selection o;
  // All identity members start as id; offering_id is then changed to match the community map key.
  o.provider_id = o.endpoint_id = o.offering_id = o.material_revision_id = o.price_revision_id =
      o.privacy_revision_id = o.connection_id = o.tenant = "id";
  o.offering_id = "offer";
  o.base_url = "https://Host.example:443/v1";
  o.auth_mode = "bearer";
  o.served_model_id = "served";
  o.profile = "vlq.chat.v1";
  o.provider_name = "Host";
  s.community["offer"] = CommunitySaved{o, entry_binding('5', "compatible", SERVICE_BASE_URL),
                                        entry_binding('6', "compatible", "https://host.example")};
  return s;
}

// Each row starts from valid_settings, applies one change and expects the first failing rule's
// message, so rows with two faults show which rule runs first. Local auth must be the loopback
// origin on this connector's port, so changing only port breaks it.
TEST(ValidateSettings, RulesInOrder) {
  struct Row {
    const char* name;
    void (*change)(Settings&);
    std::string_view message;  // empty: accepted
  };
  const Row rows[] = {
      {"every field", [](Settings&) {}, ""},
      {"nothing optional",
       [](Settings& s) { s = Settings{1, 18763, {}, s.local_auth, {}, {}, {}, {}, {}, {}}; }, ""},
      {"version 2 before bindings",
       [](Settings& s) {
         // With both version and local auth wrong, the version message wins, so version and port
         // are checked before any binding.
         s.version = 2;
         s.local_auth.entry = "bad";
       },
       "Unsupported connector settings version or port"},
      {"port 0", [](Settings& s) { s.port = 0; }, "Unsupported connector settings version or port"},
      {"local auth malformed", [](Settings& s) { s.local_auth.entry = "bad"; }, kBadEntry},
      {"local auth on localhost",
       [](Settings& s) { s.local_auth.provider_origin = "http://localhost:18763"; },
       "Local client credential binding does not match this connector"},
      {"local auth on another port", [](Settings& s) { s.port = 18764; },
       "Local client credential binding does not match this connector"},
      {"nvidia bound as compatible",
       [](Settings& s) { s.provider_keys[HostedProvider::nvidia].provider_id = "compatible"; },
       "Saved provider credential binding does not match its fixed destination"},
      {"cerebras on the nvidia origin",
       [](Settings& s) {
         s.provider_keys[HostedProvider::cerebras].provider_origin = std::string(NVIDIA_API_ORIGIN);
       },
       "Saved provider credential binding does not match its fixed destination"},
      {"account as openrouter", [](Settings& s) { s.account->provider_id = "openrouter"; },
       "Saved VLQ account binding is invalid"},
      {"bad saved model", [](Settings& s) { s.selection->model.id = "sk-x"; }, kModelIdMessage},
      {"runtime key without selection, even malformed",
       [](Settings& s) {
         // Without a local selection, a local runtime credential is refused for existing at all,
         // before its malformed entry is looked at.
         s.local_selection.reset();
         s.local_api_key->entry = "bad";
       },
       "A local runtime credential cannot exist without a local runtime selection"},
      {"bad local selection",
       [](Settings& s) { s.local_selection->base_url = "http://localhost:8080/v1"; },
       kLocalUrlRestrictedMessage},
      {"runtime key for another port",
       [](Settings& s) { s.local_api_key->provider_origin = "http://127.0.0.1:8081"; },
       "Saved local runtime credential does not match the selected loopback endpoint"},
      {"runtime key entry not checked here", [](Settings& s) { s.local_api_key->entry = "bad"; },
       ""},
      {"bad offering", [](Settings& s) { s.community.begin()->second.selection.tenant = ""; },
       kCommunityIdentityMessage},
      {"community key other than the offering id",
       [](Settings& s) {
         // Re-keys the entry without touching the offering, so only the rule that the key equals
         // the offering id fails; its message names the community account binding.
         auto node = s.community.extract("offer");
         node.key() = "other";
         s.community.insert(std::move(node));
       },
       "Invalid saved community account binding"},
      {"community account elsewhere",
       [](Settings& s) {
         s.community.begin()->second.account.provider_origin = "https://elsewhere.example";
       },
       "Invalid saved community account binding"},
      {"community provider key as nvidia",
       [](Settings& s) { s.community.begin()->second.provider_key->provider_id = "nvidia"; },
       "Community credential destination changed"},
      {"community provider key for another host",
       [](Settings& s) {
         s.community.begin()->second.provider_key->provider_origin = "https://other.example";
       },
       "Community credential destination changed"},
  };
  for (const Row& row : rows) {
    Settings s = valid_settings();
    row.change(s);
    // The accepted row with a bad runtime key entry shows that validate_settings does not check
    // that entry's form, while it does check local auth's entry.
    auto r = validate_settings(s);
    if (row.message.empty()) {
      EXPECT_TRUE(r) << row.name << ": " << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error().message, row.message) << row.name;
    }
  }
}

}  // namespace
}  // namespace vlq
