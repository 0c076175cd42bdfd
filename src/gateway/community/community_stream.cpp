#include "gateway/community/community_stream.hpp"

#include "gateway/community/community_limits.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

namespace vlq {

http::Awaitable<http::BodyChunk> CommunityStream::next() {
  if (!upstream_) co_return finish(http::BodyChunk::finished());
  using namespace boost::asio::experimental::awaitable_operators;
  // The deadline belongs to this wait only.
  boost::asio::steady_timer idle(co_await boost::asio::this_coro::executor, idle_limit_);
  auto first = co_await (upstream_->next() || idle.async_wait(boost::asio::use_awaitable));
  if (first.index() == 1) co_return finish(http::BodyChunk::failure());
  co_return pass(std::get<0>(first));
}

std::optional<http::BodyChunk> CommunityStream::ready() {
  if (!upstream_) return finish(http::BodyChunk::finished());
  auto chunk = upstream_->ready();
  if (!chunk) return std::nullopt;
  return pass(*chunk);
}

http::BodyChunk CommunityStream::pass(const http::ClientChunk& chunk) {
  switch (chunk.kind) {
    case http::ClientChunk::Kind::end:
      return finish(http::BodyChunk::finished());
    case http::ClientChunk::Kind::error:
      return finish(http::BodyChunk::failure());
    case http::ClientChunk::Kind::data:
      break;
  }
  // A piece that would pass the limit is dropped whole: the client gets a
  // broken answer, never a cut piece.
  if (chunk.bytes.size() > COMMUNITY_RESPONSE_LIMIT - passed_)
    return finish(http::BodyChunk::failure());
  passed_ += chunk.bytes.size();
  return http::BodyChunk::data(chunk.bytes);
}

http::BodyChunk CommunityStream::finish(http::BodyChunk last) {
  // The relay is over: the transfer ends and the permit goes back before the
  // server writes the end or breaks the answer off.
  upstream_.reset();
  permit_.release();
  return last;
}

}  // namespace vlq
