#pragma once
// GatewayPermits: a counting semaphore that is only ever tried, never
// awaited: a gateway that finds no free permit answers 429 at once. A
// Permit is a move-only owned value that gives its slot back when released,
// wherever it ends up (a finished handler, a relayed body that ends or is
// dropped). Lock-free; any thread.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace vlq {

class GatewayPermits {
 public:
  class Permit {
   public:
    Permit() noexcept = default;
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    bool held() const noexcept { return owner_ != nullptr; }
    void release() noexcept {
      if (owner_ != nullptr) owner_->available_.fetch_add(1, std::memory_order_release);
      owner_ = nullptr;
    }

   private:
    friend class GatewayPermits;
    explicit Permit(GatewayPermits* owner) noexcept : owner_(owner) {}
    GatewayPermits* owner_ = nullptr;
  };

  explicit GatewayPermits(std::size_t count) noexcept : available_(static_cast<long>(count)) {}
  GatewayPermits(const GatewayPermits&) = delete;
  GatewayPermits& operator=(const GatewayPermits&) = delete;

  // A permit, or none when all are out. Never waits.
  std::optional<Permit> try_take() noexcept {
    long n = available_.load(std::memory_order_relaxed);
    while (n > 0) {
      if (available_.compare_exchange_weak(n, n - 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
        return Permit(this);
      }
    }
    return std::nullopt;
  }

  long available() const noexcept { return available_.load(std::memory_order_relaxed); }

 private:
  std::atomic<long> available_;
};

inline constexpr std::size_t GATEWAY_PERMITS = 32;

}  // namespace vlq
