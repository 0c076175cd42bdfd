#pragma once
// The checks that tie every saved credential to exactly one destination.
//
// A credential's Binding names its vault entry and the origin the secret may
// be sent to. canonical_provider_origin reduces an endpoint URL to that
// origin, validate_binding checks the form of a Binding before its vault
// entry is opened or the settings are saved, and binding_differs_from_endpoint
// tells whether a Binding belongs to a given endpoint.
//
// Each failure is one fixed message (the Error's status is 0); callers pass
// it on unchanged. Pure: no I/O, no state, safe on any thread.

#include "base/result.hpp"

#include <string>
#include <string_view>

namespace vlq {

struct Binding;
struct Settings;

// The canonical origin of an endpoint URL: "scheme://host", with ":port"
// only for a port other than the scheme's default, in the URL Standard's
// serialisation (host lower-cased, IPv4 in dotted decimal, IPv6 in
// brackets). The endpoint must be https, or http on a loopback host
// (localhost, 127.0.0.1, [::1]), without user name, password, query or
// fragment; its path is ignored.
Result<std::string> canonical_provider_origin(std::string_view endpoint);

// The entry id is "tvcred_" and 32 lower-case hex digits; the provider id is
// "openrouter", "compatible" or "nvidia"; the origin is canonical exactly as
// canonical_provider_origin would write it, with no trailing "/", at most 512
// bytes. Checked in that order; the first failure is returned.
Result<void> validate_binding(const Binding& binding);

// True when the binding does not belong to the endpoint: its provider id is
// not "compatible", the endpoint has no canonical origin, or that origin
// differs from the binding's byte for byte.
bool binding_differs_from_endpoint(std::string_view endpoint, const Binding& binding);

// The rules every saved Settings meets, checked at load and before every
// commit: version and port, every binding's form and fixed destination, the
// saved models, the local selection and its key, every community entry. The
// first failing rule gives its message.
Result<void> validate_settings(const Settings& settings);

}  // namespace vlq
