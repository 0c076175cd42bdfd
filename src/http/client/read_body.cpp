/*
 * Pulls the response's body piece by piece into one string until it ends, breaks off or would pass
 * `limit`; on a break or an overflow the bytes already gathered are dropped, so `bytes` is only
 * ever the whole body or empty.
 */
#include "http/client/read_body.hpp"

#include <boost/asio/awaitable.hpp>

namespace vlq::http {

Task<GatheredBody> gather_body(ClientResponse& response, std::size_t limit) {
  GatheredBody gathered;
  for (;;) {
    const ClientChunk chunk = co_await response.next();
    switch (chunk.kind) {
      case ClientChunk::Kind::end:
        co_return gathered;
      case ClientChunk::Kind::error:
        gathered.outcome = GatheredBody::Outcome::broken;
        gathered.bytes.clear();
        co_return gathered;
      case ClientChunk::Kind::data:
        // Compared as a subtraction so the sum cannot wrap; the gathered size never exceeds
        // `limit`, so `limit - size` cannot wrap either.
        if (chunk.bytes.size() > limit - gathered.bytes.size()) {
          gathered.outcome = GatheredBody::Outcome::too_large;
          gathered.bytes.clear();
          co_return gathered;
        }
        gathered.bytes.append(chunk.bytes);
        break;
    }
  }
}

}  // namespace vlq::http
