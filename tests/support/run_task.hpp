#pragma once
// Running a coroutine to its end in a test: run_on_loop on a test's own
// io_context, run_awaitable on a private one (code that is asynchronous but
// does no I/O), and TaskRunner, an io_context with a blocking pool beside
// it. Each gives the coroutine's result and rethrows what it threw.

#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace vlq::test {

// Runs `io` until it has no more work; the coroutine must be done by then.
template <class T>
T run_on_loop(boost::asio::io_context& io, Task<T> task) {
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

template <class T>
T run_awaitable(Task<T> task) {
  boost::asio::io_context io;
  return run_on_loop(io, std::move(task));
}

class TaskRunner {
 public:
  boost::asio::io_context& io() noexcept { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& pool() noexcept { return pool_; }

  template <class T>
  T run(Task<T> task) {
    return run_on_loop(io_, std::move(task));
  }

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{2};
};

}  // namespace vlq::test
