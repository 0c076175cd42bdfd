#include "gateway/common/relay.hpp"

#include "base/text.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace vlq {

namespace {

bool dropped(std::string_view name) {
  for (std::string_view d : DROPPED_RESPONSE_HEADERS) {
    if (iequals(d, name)) return true;
  }
  return false;
}

}  // namespace

http::Awaitable<http::BodyChunk> RelayedBody::next() {
  if (!upstream_) co_return http::BodyChunk::finished();
  http::ClientChunk chunk = co_await upstream_->next();
  co_return relay(chunk);
}

std::optional<http::BodyChunk> RelayedBody::ready() {
  if (!upstream_) return http::BodyChunk::finished();
  auto chunk = upstream_->ready();
  if (!chunk) return std::nullopt;
  return relay(*chunk);
}

http::BodyChunk RelayedBody::relay(const http::ClientChunk& chunk) {
  if (chunk.kind == http::ClientChunk::Kind::data) return http::BodyChunk::data(chunk.bytes);
  // The relay is over either way: the permit goes back before the server
  // writes the end (or breaks the answer off).
  upstream_.reset();
  permit_.release();
  if (chunk.kind == http::ClientChunk::Kind::end) return http::BodyChunk::finished();
  return http::BodyChunk::failure();
}

http::Response relay_response(http::ClientResponse upstream, GatewayPermits::Permit permit) {
  http::Response response;
  response.status = upstream.status();
  // A body that came with a transfer coding was read by that coding; a
  // content-length beside it says nothing true about the bytes relayed,
  // and the server frames the answer itself (RFC 9112, 6.3).
  const bool coded = http::has_response_header(upstream.headers(), "transfer-encoding");
  for (const http::ResponseHeader& h : upstream.headers()) {
    if (dropped(h.name) || (coded && iequals(h.name, "content-length"))) continue;
    response.headers.add(h.name, h.value);
  }
  response.body = http::ResponseBody::stream(
      std::make_unique<RelayedBody>(std::move(upstream), std::move(permit)));
  return response;
}

}  // namespace vlq
