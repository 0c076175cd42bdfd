/*
 * Checks saved settings against the connector's fixed destinations. validate_binding requires a
 * well-formed entry id, a known provider id and an origin already in canonical_provider_origin's
 * form. validate_settings then ties each binding to where it may be used. The local client key
 * goes to the connector's own loopback port, hosted keys to their fixed origins and the account
 * bindings to the service base URL. Local and community provider keys go to their selected
 * endpoints. Checks run in a fixed order, and the first failure returns its message.
 */
#include "records/settings_validation.hpp"

#include "base/constants.hpp"
#include "base/url.hpp"
#include "records/binding.hpp"
#include "records/settings.hpp"

#include <algorithm>
#include <array>

namespace vlq {

namespace {

constexpr std::string_view kInvalidEndpoint = "Invalid credential provider endpoint";
constexpr std::string_view kEndpointNotAllowed =
    "Credential provider requires HTTPS or loopback HTTP without credentials/query/fragment";
constexpr std::string_view kBadEntry =
    "Credential entry must be tvcred_ followed by 32 lowercase hexadecimal characters";
constexpr std::string_view kBadProvider =
    "Credential provider must match the native connection provider";
constexpr std::string_view kInvalidOrigin = "Invalid credential provider origin";
constexpr std::string_view kOriginNotCanonical =
    "Credential provider origin must be canonical scheme://host[:port], without a path";

constexpr std::string_view kBadVersionOrPort = "Unsupported connector settings version or port";
constexpr std::string_view kLocalAuthMismatch =
    "Local client credential binding does not match this connector";
constexpr std::string_view kProviderKeyMismatch =
    "Saved provider credential binding does not match its fixed destination";
constexpr std::string_view kBadAccount = "Saved VLQ account binding is invalid";
constexpr std::string_view kOrphanLocalKey =
    "A local runtime credential cannot exist without a local runtime selection";
constexpr std::string_view kLocalKeyMismatch =
    "Saved local runtime credential does not match the selected loopback endpoint";
constexpr std::string_view kBadCommunityAccount = "Invalid saved community account binding";
constexpr std::string_view kCommunityDestinationChanged =
    "Community credential destination changed";

constexpr std::string_view kEntryPrefix = "tvcred_";
constexpr std::size_t kEntryHexDigits = 32;
constexpr std::size_t kOriginLimit = 512;
// The only provider ids a binding may carry.
constexpr std::array<std::string_view, 3> kProviderIds = {"openrouter", "compatible", "nvidia"};

// Accepts exactly 39 characters: the 7-character prefix, then 32 characters from 0-9 and a-f;
// upper-case hex is refused.
bool is_entry_id(std::string_view entry) {
  if (entry.size() != kEntryPrefix.size() + kEntryHexDigits) return false;
  if (!entry.starts_with(kEntryPrefix)) return false;
  for (char c : entry.substr(kEntryPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Hosts as the URL parser serialises them; "::1" stands for a host handed
// over without its brackets.
bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

bool binds(const Binding& b, std::string_view provider_id, std::string_view origin) {
  return b.provider_id == provider_id && b.provider_origin == origin;
}

}  // namespace

Result<std::string> canonical_provider_origin(std::string_view endpoint) {
  auto url = parse_url(endpoint);
  if (!url) return Error::of(kInvalidEndpoint);

  const auto host = url->host();
  // has_host is false both for a URL with no host and for one whose host the parser reports as
  // empty; either fails through plain.
  const bool has_host = host.has_value() && url->host_type() != UrlHostType::empty;
  // An empty user name is no credential; a bare "?" or "#" still counts as
  // a query or fragment, which the parser reports as present and empty.
  const bool plain = has_host && url->username().empty() && url->password().empty() &&
                     !url->query().has_value() && !url->fragment().has_value();
  const bool allowed_scheme =
      url->scheme() == "https" || (url->scheme() == "http" && has_host && is_loopback_host(*host));
  if (!plain || !allowed_scheme) return Error::of(kEndpointNotAllowed);

  // The parser has already dropped a port equal to the scheme's default.
  std::string origin;
  // The 3 is for "://", and the 6 covers ":" plus at most five port digits.
  origin.reserve(url->scheme().size() + 3 + host->size() + 6);
  origin.append(url->scheme()).append("://").append(*host);
  if (const auto port = url->port()) origin.append(":").append(std::to_string(*port));
  return {boost::system::in_place_value, std::move(origin)};
}

Result<void> validate_binding(const Binding& binding) {
  if (!is_entry_id(binding.entry)) return Error::of(kBadEntry);

  if (std::ranges::find(kProviderIds, binding.provider_id) == kProviderIds.end()) {
    return Error::of(kBadProvider);
  }

  const auto url = parse_url(binding.provider_origin);
  if (!url) return Error::of(kInvalidOrigin);
  if (binding.provider_origin.size() > kOriginLimit || url->path() != "/") {
    return Error::of(kOriginNotCanonical);
  }
  auto canonical = canonical_provider_origin(binding.provider_origin);
  if (!canonical) return canonical.error();
  // Catches every other way of writing the same origin: a trailing "/", a
  // default port, upper case, a short IPv4 form.
  if (*canonical != binding.provider_origin) return Error::of(kOriginNotCanonical);
  return {};
}

bool binding_differs_from_endpoint(std::string_view endpoint, const Binding& binding) {
  if (binding.provider_id != "compatible") return true;
  auto canonical = canonical_provider_origin(endpoint);
  return !canonical || *canonical != binding.provider_origin;
}

Result<void> validate_settings(const Settings& s) {
  // Only version 1 is accepted, and port 0 is refused because the local auth origin is built from
  // the port.
  if (s.version != 1 || s.port == 0) return Error::of(kBadVersionOrPort);

  if (auto r = validate_binding(s.local_auth); !r) return r;
  if (!binds(s.local_auth, "compatible", "http://127.0.0.1:" + std::to_string(s.port))) {
    return Error::of(kLocalAuthMismatch);
  }

  for (const auto& [provider, binding] : s.provider_keys) {
    if (auto r = validate_binding(binding); !r) return r;
    // Every provider other than nvidia must bind, with provider id compatible, to the Cerebras
    // origin.
    const bool fixed = provider == HostedProvider::nvidia
                           ? binds(binding, "nvidia", NVIDIA_API_ORIGIN)
                           : binds(binding, "compatible", CEREBRAS_API_ORIGIN);
    if (!fixed) return Error::of(kProviderKeyMismatch);
  }

  if (s.account) {
    if (auto r = validate_binding(*s.account); !r) return r;
    if (!binds(*s.account, "compatible", SERVICE_BASE_URL)) return Error::of(kBadAccount);
  }

  // A hosted selection is checked only for its model; provider, client and mode are taken as read.
  if (s.selection) {
    if (auto r = validate_model(s.selection->model); !r) return r;
  }

  // A local key needs a local selection; the local selection's error is passed on as it is before
  // the key is compared with the selected base URL.
  if (!s.local_selection) {
    if (s.local_api_key) return Error::of(kOrphanLocalKey);
  } else {
    if (auto r = validate_local_selection(*s.local_selection); !r) return r.error();
    // The runtime key is held to its destination only; its entry form is
    // checked when its vault entry is opened.
    if (s.local_api_key &&
        binding_differs_from_endpoint(s.local_selection->base_url, *s.local_api_key)) {
      return Error::of(kLocalKeyMismatch);
    }
  }

  // The map key must equal selection.offering_id, so an entry stored under another id fails with
  // the community account message.
  for (const auto& [offering_id, saved] : s.community) {
    if (auto r = validate_community_offering(saved.selection); !r) return r;
    if (auto r = validate_binding(saved.account); !r) return r;
    if (offering_id != saved.selection.offering_id ||
        !binds(saved.account, "compatible", SERVICE_BASE_URL)) {
      return Error::of(kBadCommunityAccount);
    }
    if (saved.provider_key) {
      if (auto r = validate_binding(*saved.provider_key); !r) return r;
      if (saved.provider_key->provider_id != "compatible")
        return Error::of(kCommunityDestinationChanged);
      // The provider key is held to the offering's base_url, canonicalised like binding origins;
      // an unparsable or disallowed base_url returns that endpoint error instead.
      auto origin = canonical_provider_origin(saved.selection.base_url);
      if (!origin) return origin.error();
      if (*origin != saved.provider_key->provider_origin)
        return Error::of(kCommunityDestinationChanged);
    }
  }
  return {};
}

}  // namespace vlq
