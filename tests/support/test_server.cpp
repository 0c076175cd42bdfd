/*
 * Starts an HTTP server on a loopback port the system picks and runs it on a set of threads
 * sharing one io_context. Completion of the server's run coroutine sets stopped_ under the mutex
 * and wakes wait_stopped; stop() shuts down, waits, then stops the context and joins.
 */
#include "support/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vlq::test {

namespace asio = boost::asio;

// The lambda is called once inside the delegated constructor, so capturing handler by reference is
// enough.
TestServer::TestServer(http::Handler handler, http::ServerOptions options, int threads)
    : TestServer([&handler](std::uint16_t) { return std::move(handler); }, options, threads) {}

TestServer::TestServer(const std::function<http::Handler(std::uint16_t)>& make_handler,
                       http::ServerOptions options, int threads) {
  asio::ip::tcp::acceptor acceptor(io_);
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  acceptor.listen();
  port_ = acceptor.local_endpoint().port();
  server_ = std::make_unique<http::Server>(std::move(acceptor), make_handler(port_), options);
  asio::co_spawn(io_, server_->run(), [this](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  });
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

TestServer::~TestServer() {
  stop();
}

void TestServer::stop() {
  // Threads are cleared at the end, so a later stop, such as the destructor's, returns here.
  if (threads_.empty()) return;
  shutdown();
  wait_stopped(std::chrono::seconds(30));
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void TestServer::shutdown() {
  server_->shutdown();
}

bool TestServer::wait_stopped(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return stopped_; });
}

bool TestServer::stopped() {
  std::lock_guard lock(mutex_);
  return stopped_;
}

}  // namespace vlq::test
