#pragma once
// The trust anchors of HTTPS: Mozilla's root list as Debian's
// ca-certificates package ships it, embedded into the program when it is
// built (the build generates the definition from the package's files; a
// newer list needs a rebuild). The same list on every platform, and the
// only one the client trusts. Internal to src/http.

#include <string_view>

namespace vlq {
class TrustStore;
}

namespace vlq::http::detail {

// Every root certificate as PEM text, one after the other. Static storage:
// the text outlives every transfer.
std::string_view built_in_trust_anchors() noexcept;

// The built-in roots parsed into one store, once per process, at the first
// call (any thread; the others wait for it). Every TLS connection, to a
// server or to a proxy, is given this store and trusts nothing else. Null
// when the roots cannot be parsed, and then no peer is trusted.
const TrustStore* built_in_trust_store() noexcept;

}  // namespace vlq::http::detail
