#pragma once
// Blocking jobs: work that blocks its thread (file commits, vault calls,
// lock waits) runs on the blocking pool while the awaiting coroutine yields
// its thread, and the coroutine resumes on its own executor with the job's
// result. A job that ends abnormally (throws), or that the pool drops
// unrun at shutdown, gives no result (std::nullopt: a "join failure").
//
// A job starts when start_blocking is called, before anything is awaited,
// and from then on runs to its end whatever happens to the coroutine that
// started it. The coroutine chooses how it waits (JobWait):
//   cancellable  a cancellation of the awaiting coroutine ends the wait
//                (it throws); the job goes on and its result is
//                discarded;
//   to_end       the wait lasts until the job has ended, even when the
//                awaiting coroutine is cancelled meanwhile; the coroutine
//                gets the result, and its next wait throws. For work whose
//                outcome the caller must see (a commit, a vault write that
//                may need undoing).
// run_blocking starts a job when its own body starts: when the coroutine
// awaiting it is cancelled already, it throws before anything is started.
//
// The result passes through a channel that belongs to the pool, so the
// pool must outlive every wait for its jobs (it lives as long as the
// process; tests let their waits end before the pool goes).
//
// Include this only in .cpp files: it brings in Asio.

#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vlq {

enum class JobWait : std::uint8_t { cancellable, to_end };

namespace detail {

// Where a job leaves its one result: a channel of capacity one, so that the
// job never waits for its reader, and a reader that has gone leaves it there.
template <class R>
struct BlockingJobState {
  explicit BlockingJobState(const boost::asio::thread_pool::executor_type& ex) : channel(ex, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<R>)>
      channel;
};

// Delivers the job's result exactly once; a job that never ran (the pool
// dropped it) delivers the join failure when it is destroyed.
template <class R>
class JobCompletion {
 public:
  explicit JobCompletion(std::shared_ptr<BlockingJobState<R>> state) : state_(std::move(state)) {}
  JobCompletion(JobCompletion&&) noexcept = default;
  JobCompletion& operator=(JobCompletion&&) = delete;
  ~JobCompletion() { deliver(std::nullopt); }

  void deliver(std::optional<R> result) {
    if (auto state = std::exchange(state_, nullptr)) {
      state->channel.try_send(boost::system::error_code{}, std::move(result));
    }
  }

 private:
  std::shared_ptr<BlockingJobState<R>> state_;
};

}  // namespace detail

// A started job: the handle its result is awaited through (wait_for).
template <class R>
class BlockingJob {
 public:
  explicit BlockingJob(std::shared_ptr<detail::BlockingJobState<R>> state)
      : state_(std::move(state)) {}

 private:
  template <class T>
  friend Task<std::optional<T>> wait_for(BlockingJob<T> job, JobWait how);
  std::shared_ptr<detail::BlockingJobState<R>> state_;
};

// The job's result, std::nullopt after a join failure.
template <class R>
Task<std::optional<R>> wait_for(BlockingJob<R> job, JobWait how) {
  auto& channel = job.state_->channel;
  if (how == JobWait::to_end) {
    // Without a cancellation slot the receive is never cut short.
    co_return co_await channel.async_receive(boost::asio::bind_cancellation_slot(
        boost::asio::cancellation_slot(), boost::asio::use_awaitable));
  }
  co_return co_await channel.async_receive(boost::asio::use_awaitable);
}

template <class F>
BlockingJob<std::invoke_result_t<F&>> start_blocking(BlockingPool& pool, F job) {
  using R = std::invoke_result_t<F&>;
  auto state = std::make_shared<detail::BlockingJobState<R>>(pool.get_executor());
  boost::asio::post(pool,
                    [job = std::move(job), completion = detail::JobCompletion<R>(state)]() mutable {
                      try {
                        completion.deliver(std::optional<R>(job()));
                      } catch (...) {
                        completion.deliver(std::nullopt);
                      }
                    });
  return BlockingJob<R>(std::move(state));
}

template <class F>
Task<std::optional<std::invoke_result_t<F&>>> run_blocking(BlockingPool& pool, F job,
                                                           JobWait how = JobWait::cancellable) {
  auto started = start_blocking(pool, std::move(job));
  co_return co_await wait_for(std::move(started), how);
}

}  // namespace vlq
