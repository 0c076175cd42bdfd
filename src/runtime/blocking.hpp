#pragma once
// run_blocking: runs a blocking job on the blocking pool while the awaiting
// coroutine yields its thread, and resumes it on its own executor with the
// job's result. A job that ends abnormally (throws) gives no result
// (std::nullopt: a "join failure"). A started job always runs to its end,
// even when its result is no longer wanted.
//
// Include this only in .cpp files: it brings in Asio.

#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vlq {

namespace detail {

// The job runs inside a coroutine of its own on the pool, so that neither
// its result nor an exception has to cross back through the awaiting frame.
template <class R, class F>
boost::asio::awaitable<std::optional<R>> blocking_job(std::shared_ptr<F> job) {
  try {
    co_return std::optional<R>((*job)());
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace detail

template <class F>
Task<std::optional<std::invoke_result_t<F&>>> run_blocking(BlockingPool& pool, F job) {
  using R = std::invoke_result_t<F&>;
  auto spawned = boost::asio::co_spawn(
      pool.get_executor(), detail::blocking_job<R, F>(std::make_shared<F>(std::move(job))),
      boost::asio::use_awaitable);
  std::optional<R> result = co_await std::move(spawned);
  co_return result;
}

}  // namespace vlq
