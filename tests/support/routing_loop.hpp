#pragma once
// RoutingLoop: an event loop on a thread of its own with a RoutingClient
// whose one outgoing client runs there, for tests of the hosted exchanges
// and the session cache. run() waits for a coroutine spawned on the loop.

#include "hosted/routing_client.hpp"
#include "http/client/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace vlq::test {

class RoutingLoop {
 public:
  RoutingLoop() = default;
  ~RoutingLoop() {
    routing_.reset();
    work_.reset();
    thread_.join();
  }
  RoutingLoop(const RoutingLoop&) = delete;
  RoutingLoop& operator=(const RoutingLoop&) = delete;

  // A new RoutingClient (the test gateway flag set) at `base`.
  RoutingClient& aim(std::string base, HostedLimits limits = {}) {
    routing_ = std::make_unique<RoutingClient>(std::move(base), true, io_.get_executor(), limits);
    auto client = http::HttpClient::create(io_.get_executor());
    EXPECT_TRUE(client);
    if (client) routing_->http_clients.add(io_.get_executor(), std::move(*client));
    return *routing_;
  }
  RoutingClient& routing() { return *routing_; }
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

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread thread_{[this] { io_.run(); }};
  std::unique_ptr<RoutingClient> routing_;
};

}  // namespace vlq::test
