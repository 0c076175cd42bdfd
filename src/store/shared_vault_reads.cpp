#include "store/shared_vault_reads.hpp"

#include "store/vault_tasks.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vlq {

namespace {

// What one read gives: its result, or nothing when it did not end normally.
using Outcome = std::optional<Result<SecretString>>;

// One caller's own slot for the outcome: capacity one, so the read never
// waits for a caller, and one that has gone leaves its copy there to be
// wiped with the slot.
struct Waiter {
  explicit Waiter(const boost::asio::any_io_executor& ex) : channel(ex, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)> channel;
};

using Waiters = std::vector<std::shared_ptr<Waiter>>;

Outcome copy_of(const Outcome& outcome) {
  if (!outcome) return std::nullopt;
  if (!*outcome) return Outcome(outcome->error());
  return Outcome((*outcome)->clone());
}

void deliver(Waiters& waiters, Outcome outcome) {
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    Outcome own = i + 1 == waiters.size() ? std::move(outcome) : copy_of(outcome);
    waiters[i]->channel.try_send(boost::system::error_code{}, std::move(own));
  }
  waiters.clear();
}

}  // namespace

// A binding has a slot while a read of it runs; the slot gathers the
// callers of the next read.
struct SharedVaultReads::State {
  struct Slot {
    Binding binding;
    Waiters next;
  };
  std::mutex mutex;
  std::vector<Slot> slots;

  std::vector<Slot>::iterator find(const Binding& binding) {
    return std::find_if(slots.begin(), slots.end(),
                        [&](const Slot& slot) { return slot.binding == binding; });
  }

  // The callers of the next read, or none, and then the slot is gone: a
  // caller arriving after this starts a read of its own.
  Waiters take_next(const Binding& binding) {
    const std::lock_guard lock(mutex);
    auto slot = find(binding);
    Waiters next = std::move(slot->next);
    slot->next.clear();
    if (next.empty()) slots.erase(slot);
    return next;
  }
};

namespace {

// The job on the blocking pool: one read for its callers, then one for
// each group that joined while the previous read ran. Dropped unrun (the
// pool shut down), it gives every caller, present and joined, the failure.
class ReadRun {
 public:
  ReadRun(std::shared_ptr<SharedVaultReads::State> state, VaultBackend& vault, Binding binding,
          Waiters waiters)
      : state_(std::move(state)),
        vault_(&vault),
        binding_(std::move(binding)),
        waiters_(std::move(waiters)) {}
  ReadRun(ReadRun&&) noexcept = default;
  ReadRun& operator=(ReadRun&&) = delete;
  ~ReadRun() {
    if (!state_) return;  // moved from, or finished
    while (!waiters_.empty()) {
      deliver(waiters_, std::nullopt);
      waiters_ = state_->take_next(binding_);
    }
  }

  void operator()() {
    while (!waiters_.empty()) {
      Outcome outcome;
      try {
        outcome.emplace(load_vault_secret(*vault_, binding_));
      } catch (...) {
        outcome.reset();
      }
      deliver(waiters_, std::move(outcome));
      waiters_ = state_->take_next(binding_);
    }
    state_.reset();
  }

 private:
  std::shared_ptr<SharedVaultReads::State> state_;
  VaultBackend* vault_;
  Binding binding_;
  Waiters waiters_;
};

}  // namespace

SharedVaultReads::SharedVaultReads() : state_(std::make_shared<State>()) {}
SharedVaultReads::~SharedVaultReads() = default;

Task<Result<SecretString>> SharedVaultReads::read(VaultBackend& vault, BlockingPool& pool,
                                                  Binding binding) const {
  auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
  bool start = false;
  {
    const std::lock_guard lock(state_->mutex);
    auto slot = state_->find(binding);
    if (slot == state_->slots.end()) {
      state_->slots.push_back({clone_binding(binding), {}});
      start = true;
    } else {
      slot->next.push_back(waiter);
    }
  }
  if (start) boost::asio::post(pool, ReadRun(state_, vault, std::move(binding), {waiter}));

  // A cancellation of the caller ends this wait; the read goes on for the
  // others and its copy for this caller is wiped with the slot.
  Outcome outcome = co_await waiter->channel.async_receive(boost::asio::use_awaitable);
  if (!outcome) co_return Error::of(kCredentialResolutionFailedMessage);
  co_return std::move(*outcome);
}

}  // namespace vlq
