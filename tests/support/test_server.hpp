#pragma once
// TestServer: a Server on 127.0.0.1 and an ephemeral port, run by its own
// worker threads for the life of the fixture.

#include "http/server/server.hpp"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vlq::test {

class TestServer {
 public:
  explicit TestServer(http::Handler handler, http::ServerOptions options = {}, int threads = 2);
  // For a handler that must know the port it is served on.
  explicit TestServer(const std::function<http::Handler(std::uint16_t port)>& make_handler,
                      http::ServerOptions options = {}, int threads = 2);
  ~TestServer();

  std::uint16_t port() const { return port_; }
  boost::asio::io_context& context() { return io_; }

  // Starts the graceful shutdown.
  void shutdown();
  // Shuts down, waits for the server to stop and for its threads to end;
  // the context stays alive (stopped) until the TestServer is destroyed, so
  // that objects whose executors point into it can be released first.
  void stop();
  // True once the server's run() has returned, waiting at most `timeout`.
  bool wait_stopped(std::chrono::milliseconds timeout);
  bool stopped();

 private:
  boost::asio::io_context io_;
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace vlq::test
