/*
 * Serves provider envelopes from one cached account session and one sealed envelope per provider
 * slot. envelope_for fetches the session, reads the vault and seals while it holds the mutex, so
 * concurrent callers queue behind one refresh. reset_after_refusal and clear empty everything
 * under the same lock. Ages come from the injected clock, and an issue time is the session's
 * server_time plus that age.
 */
#include "hosted/session_cache.hpp"

#include "hosted/envelope.hpp"
#include "hosted/routing_client.hpp"
#include "hosted/transport.hpp"
#include "store/vault_tasks.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

namespace vlq {

namespace {

// The provider's underlying value is used directly as the slot index, and envelopes_ has exactly
// two slots.
std::size_t slot(HostedProvider provider) {
  return static_cast<std::size_t>(provider);
}

// `server_time` plus `age` whole seconds, held at the largest value.
std::int64_t issue_time(std::int64_t server_time, std::chrono::seconds age) {
  const std::int64_t seconds = age.count();
  // The bound is compared before adding, so the sum cannot overflow. For example, a server_time of
  // 1000 and an age of 5 s give 1005.
  if (server_time > std::numeric_limits<std::int64_t>::max() - seconds) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return server_time + seconds;
}

}  // namespace

SessionCache::SessionCache(const boost::asio::any_io_executor& executor, MonotonicClock clock)
    : mutex_(executor), clock_(std::move(clock)) {}

std::chrono::seconds SessionCache::age(std::chrono::steady_clock::time_point since) const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_() - since);
}

void SessionCache::drop_all() noexcept {
  session_.reset();
  for (auto& envelope : envelopes_) envelope.reset();
}

Task<Result<SecretString, ProviderGatewayError>> SessionCache::envelope_for(
    const RoutingClient& routing, VaultAccess vault, const Binding& account,
    std::string_view account_secret, HostedProvider provider, const Binding& provider_key) {
  AsyncMutex::Guard guard = co_await mutex_.lock();

  // A session is reused only for the same account entry and an age under 30 s. At exactly 30 s a
  // new fetch is made.
  const bool session_usable = session_ && session_->account_entry == account.entry &&
                              age(session_->fetched_at) < kSessionReuseLimit;
  if (!session_usable) {
    auto fetched = co_await fetch_account_session(routing, account_secret);
    // A failed fetch returns before session_ is touched, so the earlier session and its envelopes
    // are kept.
    if (!fetched) co_return std::move(fetched).error();
    // Envelopes are dropped only when the account or the key id changed. A refresh that keeps the
    // kid leaves them usable, because their own check compares kid too.
    if (session_ && (session_->account_entry != account.entry ||
                     session_->session.envelope_key.kid != fetched->envelope_key.kid)) {
      for (auto& envelope : envelopes_) envelope.reset();
    }
    session_ = CachedSession{account.entry, std::move(*fetched), clock_()};
  }
  const CachedSession& chosen = *session_;

  std::optional<CachedEnvelope>& cached = envelopes_[slot(provider)];
  if (cached && cached->account_entry == account.entry &&
      cached->provider_entry == provider_key.entry &&
      cached->kid == chosen.session.envelope_key.kid &&
      age(cached->sealed_at) < kEnvelopeReuseLimit) {
    co_return SecretString(cached->envelope.view());
  }

  auto key = co_await resolve_credential(vault, clone_binding(provider_key));
  // Any vault failure becomes this 401, and no other credential is tried.
  if (!key) co_return ProviderGatewayError{kProviderKeyUnavailableMessage, std::nullopt, 401};
  // For example, a server_time of 1000 fetched 12 s ago gives 1012. Since reuse stays under 30 s,
  // this stays inside the 60 s window that seal_provider_envelope accepts.
  const std::int64_t issued_at = issue_time(chosen.session.server_time, age(chosen.fetched_at));
  auto sealed = seal_provider_envelope(chosen.session, provider, key->view(), issued_at);
  *key = SecretString();
  if (!sealed) co_return ProviderGatewayError{kEnvelopeSealFailedMessage, std::nullopt, 502};

  cached = CachedEnvelope{account.entry, provider_key.entry, chosen.session.envelope_key.kid,
                          sealed->clone(), clock_()};
  co_return std::move(*sealed);
}

Task<void> SessionCache::reset_after_refusal(const RoutingClient& routing,
                                             std::string_view account_secret) {
  AsyncMutex::Guard guard = co_await mutex_.lock();
  // Everything is dropped first, so no caller waiting on the mutex can reuse a refused session.
  // The refetch's result is then discarded and not cached.
  drop_all();
  (void)co_await fetch_account_session(routing, account_secret);
}

Task<void> SessionCache::clear() {
  AsyncMutex::Guard guard = co_await mutex_.lock();
  drop_all();
}

Task<void> clear_session_cache(RoutingClient& routing) {
  co_await routing.session_cache.clear();
}

}  // namespace vlq
