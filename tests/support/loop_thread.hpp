#pragma once
// LoopThread: an event loop running on a thread of its own for as long as
// the object lives, for code that must be driven from outside its loop
// (exchanges with a fake service through a client on that loop). run()
// spawns a coroutine there and waits for its result; one that has not ended
// after 30 s fails the test and aborts, since nothing would stop it.

#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

namespace vlq::test {

class LoopThread {
 public:
  LoopThread() = default;
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  ~LoopThread() { stop(); }

  boost::asio::io_context& io() noexcept { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  template <class T>
  T run(Task<T> task) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the coroutine did not end";
      std::abort();
    }
    return future.get();
  }

  // Lets the loop run out of work and joins its thread; what still runs on
  // the loop (a client and its transfers) must be gone first.
  void stop() {
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread thread_{[this] { io_.run(); }};
};

}  // namespace vlq::test
