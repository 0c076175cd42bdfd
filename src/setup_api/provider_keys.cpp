/*
 * Saves and removes a hosted provider's API key. Each route reads its body through setup_body and
 * hands the work to save_provider_credential or remove_credential. Any failure from that work is
 * answered 400 with its message. A successful removal then empties the hosted session cache.
 */
#include "setup_api/provider_keys.hpp"

#include "hosted/routing_client.hpp"
#include "hosted/session_cache.hpp"
#include "records/setup_bodies.hpp"
#include "server/json_body.hpp"
#include "setup_api/replies.hpp"
#include "store/settings_store.hpp"

#include <boost/asio/awaitable.hpp>

namespace vlq {

http::Awaitable<http::Response> save_provider_key(Store& store, VaultAccess vault,
                                                  http::Request& request) {
  auto text = co_await read_json_body_text(request);
  auto body = setup_body<ProviderSecret>(std::move(text));
  if (!body) co_return answer(body.error());

  // The secret is moved into the call, so the parsed body keeps no working copy of it.
  auto saved =
      co_await save_provider_credential(store, vault, body->provider, std::move(body->secret));
  if (!saved) co_return answer(Error::of(saved.error().message, 400));
  co_return answer(save_reply(*saved));
}

http::Awaitable<http::Response> remove_provider_key(Store& store, VaultAccess vault,
                                                    RoutingClient& routing,
                                                    http::Request& request) {
  auto text = co_await read_json_body_text(request);
  auto body = setup_body<RemoveProvider>(std::move(text));
  if (!body) co_return answer(body.error());

  auto removed =
      co_await remove_credential(store, vault, CredentialTarget::of(body->provider), std::nullopt);
  if (!removed) co_return answer(Error::of(removed.error().message, 400));
  // Only now, with the store lock released: the two locks are never held
  // together.
  co_await clear_session_cache(routing);
  co_return answer(ok_reply());
}

}  // namespace vlq
