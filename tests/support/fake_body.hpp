#pragma once
// FakeBody: a request body held in memory, handed out in pieces of at most
// `piece` bytes, optionally failing after `fail_after` bytes. It records
// how many bytes were asked for, so a test sees whether a body was read.

#include "http/request.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace vlq::test {

class FakeBody final : public http::RequestBody {
 public:
  explicit FakeBody(std::string bytes, std::optional<std::uint64_t> declared = std::nullopt)
      : bytes_(std::move(bytes)), declared_(declared) {}

  std::size_t piece = 1000;
  std::optional<std::size_t> fail_after;
  std::size_t reads = 0;

  std::optional<std::uint64_t> declared_length() const noexcept override { return declared_; }
  bool finished() const noexcept override { return pos_ == bytes_.size(); }
  http::Awaitable<Result<std::size_t, http::BodyError>> read_some(std::span<char> into) override {
    ++reads;
    if (fail_after && pos_ >= *fail_after) {
      co_return http::BodyError{http::BodyError::Kind::failed, "connection reset"};
    }
    std::size_t n = std::min({into.size(), piece, bytes_.size() - pos_});
    if (fail_after) n = std::min(n, *fail_after - pos_);
    std::memcpy(into.data(), bytes_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string bytes_;
  std::optional<std::uint64_t> declared_;
  std::size_t pos_ = 0;
};

}  // namespace vlq::test
