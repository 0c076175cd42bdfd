#include "runtime/async_mutex.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vlq {

// A channel of capacity one: locking puts a token in (waiting while one is
// there, in arrival order), unlocking takes it out.
struct AsyncMutex::Impl {
  explicit Impl(const boost::asio::any_io_executor& ex) : channel(ex, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

AsyncMutex::AsyncMutex(const boost::asio::any_io_executor& executor)
    : impl_(std::make_unique<Impl>(executor)) {}

AsyncMutex::~AsyncMutex() = default;

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await impl_->channel.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  co_return Guard(this);
}

void AsyncMutex::Guard::unlock() noexcept {
  if (mutex_ == nullptr) return;
  mutex_->impl_->channel.try_receive([](boost::system::error_code) {});
  mutex_ = nullptr;
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = other.mutex_;
    other.mutex_ = nullptr;
  }
  return *this;
}

}  // namespace vlq
