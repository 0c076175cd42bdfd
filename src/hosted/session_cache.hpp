#pragma once
// SessionCache: the last account session and one sealed provider envelope
// per hosted provider, so that a burst of gateway requests costs one
// session fetch, one vault read and one seal. Everything is guarded by one
// asynchronous mutex, held across a fetch, the vault read and the seal, so
// that requests waiting behind a refresh reuse what it made. Ages are whole
// seconds on the cache's monotonic clock (injectable for tests); the wall
// clock is never read. Nothing of it is written anywhere; envelope texts
// are wiped when dropped.

#include "base/result.hpp"
#include "base/secret_string.hpp"
#include "hosted/gateway_error.hpp"
#include "records/binding.hpp"
#include "records/enums.hpp"
#include "records/session.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vlq {

struct RoutingClient;
struct VaultAccess;

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::seconds kSessionReuseLimit{30};
inline constexpr std::chrono::seconds kEnvelopeReuseLimit{270};

inline constexpr std::string_view kProviderKeyUnavailableMessage =
    "The selected provider credential is unavailable in the OS vault; no fallback was used";
inline constexpr std::string_view kEnvelopeSealFailedMessage =
    "Cannot seal a fresh provider credential envelope";

class SessionCache {
 public:
  explicit SessionCache(const boost::asio::any_io_executor& executor,
                        MonotonicClock clock = &std::chrono::steady_clock::now);

  // The envelope for one provider request: the cached session when it
  // belongs to `account` and is younger than 30 s, else a fresh one (a
  // failed fetch is answered as it came and changes nothing); the cached
  // envelope when it was sealed for this account entry, provider-key entry
  // and key id less than 270 s ago, else a new seal of the key read from
  // the vault. The caller gets its own copy of the text.
  Task<Result<SecretString, ProviderGatewayError>> envelope_for(
      const RoutingClient& routing, VaultAccess vault, const Binding& account,
      std::string_view account_secret, HostedProvider provider, const Binding& provider_key);

  // After the service refused a forwarded request with 401: empties the
  // cache and makes one more session request, whose answer is dropped.
  Task<void> reset_after_refusal(const RoutingClient& routing, std::string_view account_secret);

  // Drops the session and every envelope.
  Task<void> clear();

 private:
  struct CachedSession {
    std::string account_entry;
    Session session;
    std::chrono::steady_clock::time_point fetched_at;
  };
  struct CachedEnvelope {
    std::string account_entry;
    std::string provider_entry;
    std::string kid;
    SecretString envelope;
    std::chrono::steady_clock::time_point sealed_at;
  };

  // Whole seconds since `since` on the cache's clock.
  std::chrono::seconds age(std::chrono::steady_clock::time_point since) const;
  void drop_all() noexcept;

  AsyncMutex mutex_;
  MonotonicClock clock_;
  std::optional<CachedSession> session_;
  std::array<std::optional<CachedEnvelope>, 2> envelopes_;  // indexed by HostedProvider
};

// The setup API's reset after an account disconnection or a provider-key
// removal: no session and no envelope survive it.
Task<void> clear_session_cache(RoutingClient& routing);

}  // namespace vlq
