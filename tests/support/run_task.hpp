#pragma once
// Runs a coroutine to its end on a test's own io_context, with a blocking
// pool beside it, and gives its result (rethrowing what it threw).

#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace vlq::test {

class TaskRunner {
 public:
  boost::asio::io_context& io() noexcept { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& pool() noexcept { return pool_; }

  template <class T>
  T run(Task<T> task) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{2};
};

}  // namespace vlq::test
