/*
 * Implements the scripted body stream and the polling helper. next() and ready() advance the same
 * step index and both bump polls, so a test may mix them. next() honours a step's delay with a
 * steady timer and waits on a gate by polling it every 5 ms, while ready() refuses any step that
 * would need waiting. A yielded chunk's bytes live in current_ until the next item replaces them.
 */
#include "support/script_stream.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

namespace vlq::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

http::Awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline, so a zero limit still tests the condition once.
  return condition();
}

ScriptStream::~ScriptStream() {
  if (released_) *released_ = true;
}

http::Awaitable<http::BodyChunk> ScriptStream::next() {
  ++*polls;
  if (index_ == steps_.size()) co_return http::BodyChunk::finished();
  const StreamStep& step = steps_[index_++];
  if (step.delay.count() > 0) co_await sleep_for(step.delay);
  if (step.gate) {
    // 4000 polls of 5 ms give the 20 s limit.
    for (int i = 0; i < 4000 && !*step.gate; ++i) co_await sleep_for(5ms);
    if (!*step.gate) co_return http::BodyChunk::failure();
  }
  current_ = step.bytes;
  co_return http::BodyChunk{step.kind, current_};
}

std::optional<http::BodyChunk> ScriptStream::ready() {
  if (!at_hand) return std::nullopt;
  if (index_ < steps_.size() && (steps_[index_].delay.count() > 0 || steps_[index_].gate))
    return std::nullopt;
  ++*polls;
  if (index_ == steps_.size()) return http::BodyChunk::finished();
  const StreamStep& step = steps_[index_++];
  current_ = step.bytes;
  return http::BodyChunk{step.kind, current_};
}

http::Response stream_response(std::unique_ptr<http::BodyStream> stream, std::uint16_t status) {
  http::Response response;
  response.status = status;
  response.body = http::ResponseBody::stream(std::move(stream));
  return response;
}

}  // namespace vlq::test
