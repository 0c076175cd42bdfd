#pragma once
// ScriptStream: a streamed response body that yields scripted items, with a
// pause before an item or a wait for a test's signal, and raises a flag
// when it is destroyed (as a gateway permit is released). Plus `eventually`,
// for waiting on what happened rather than on how long it took.

#include "http/response.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vlq::test {

using Flag = std::shared_ptr<std::atomic<bool>>;
inline Flag make_flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

// Checks `condition` every few milliseconds for at most `limit`.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

struct StreamStep {
  http::BodyChunk::Kind kind = http::BodyChunk::Kind::data;
  std::string bytes;
  std::chrono::milliseconds delay{0};  // before the item is yielded
  Flag gate;                           // when set: wait until it is raised (an error after 20 s)
};

inline StreamStep data(std::string bytes, std::chrono::milliseconds delay = {}) {
  return {http::BodyChunk::Kind::data, std::move(bytes), delay, nullptr};
}
inline StreamStep gated(std::string bytes, Flag gate) {
  return {http::BodyChunk::Kind::data, std::move(bytes), {}, std::move(gate)};
}
inline StreamStep end() {
  return {http::BodyChunk::Kind::end, {}, {}, nullptr};
}
inline StreamStep error() {
  return {http::BodyChunk::Kind::error, {}, {}, nullptr};
}

class ScriptStream final : public http::BodyStream {
 public:
  ScriptStream(std::vector<StreamStep> steps, Flag released,
               std::optional<std::uint64_t> length = std::nullopt)
      : steps_(std::move(steps)), released_(std::move(released)), length_(length) {}
  ~ScriptStream() override;

  // Counts the calls of next() and the items taken through ready().
  std::shared_ptr<std::atomic<int>> polls = std::make_shared<std::atomic<int>>(0);
  // When set, ready() offers the items that have neither delay nor gate.
  bool at_hand = false;

  std::optional<std::uint64_t> exact_length() const noexcept override { return length_; }
  // Waits are cancellable: a cancellation ends them with an exception.
  http::Awaitable<http::BodyChunk> next() override;
  std::optional<http::BodyChunk> ready() override;

 private:
  std::vector<StreamStep> steps_;
  std::size_t index_ = 0;
  Flag released_;
  std::optional<std::uint64_t> length_;
  std::string current_;
};

// A response with the stream as its body.
http::Response stream_response(std::unique_ptr<http::BodyStream> stream,
                               std::uint16_t status = 200);

}  // namespace vlq::test
