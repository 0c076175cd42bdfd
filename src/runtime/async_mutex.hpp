#pragma once
// AsyncMutex: a mutex for coroutines. Waiters suspend without holding a
// thread and are served in arrival order; the holder may keep it across
// awaited work. lock() gives a move-only guard that unlocks when released.
// Thread-safe: any coroutine on any executor may lock it.

#include "runtime/task.hpp"

#include <memory>

namespace vlq {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() noexcept = default;
    Guard(Guard&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const noexcept { return mutex_ != nullptr; }
    // Releases early; the guard then owns nothing.
    void unlock() noexcept;

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) noexcept : mutex_(m) {}
    AsyncMutex* mutex_ = nullptr;
  };

  explicit AsyncMutex(const boost::asio::any_io_executor& executor);
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vlq
