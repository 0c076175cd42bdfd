#pragma once
// RoutingLoop: a LoopThread with a RoutingClient whose one outgoing client
// runs on that loop, for tests of the exchanges with a fake hosted service
// and of the session cache.

#include "hosted/routing_client.hpp"
#include "http/client/client.hpp"
#include "support/loop_thread.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vlq::test {

class RoutingLoop {
 public:
  RoutingLoop() = default;
  ~RoutingLoop() {
    routing_.reset();
    loop_.stop();
  }
  RoutingLoop(const RoutingLoop&) = delete;
  RoutingLoop& operator=(const RoutingLoop&) = delete;

  // A new RoutingClient (the test gateway flag set) at `base`.
  RoutingClient& aim(std::string base, HostedLimits limits = {}) {
    routing_ = std::make_unique<RoutingClient>(std::move(base), true, loop_.executor(), limits);
    auto client = http::HttpClient::create(loop_.executor());
    EXPECT_TRUE(client);
    if (client) routing_->http_clients.add(loop_.executor(), std::move(*client));
    return *routing_;
  }
  RoutingClient& routing() { return *routing_; }
  boost::asio::any_io_executor executor() { return loop_.executor(); }

  template <class T>
  T run(Task<T> task) {
    return loop_.run(std::move(task));
  }

 private:
  LoopThread loop_;
  std::unique_ptr<RoutingClient> routing_;
};

}  // namespace vlq::test
