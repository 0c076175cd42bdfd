#include "http/server/server.hpp"

#include "http/server/http1_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unordered_set>

namespace vlq::http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A failed accept (out of descriptors, a connection reset before it was
// taken) is retried after this pause rather than in a busy loop.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);

}  // namespace

// Everything but the constructor runs on strand_.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(tcp::acceptor acceptor_in, Handler handler, ServerOptions options,
       std::vector<asio::any_io_executor> loops_in)
      : acceptor(std::move(acceptor_in)),
        loops(std::move(loops_in)),
        port(acceptor.local_endpoint().port()),
        strand(asio::make_strand(acceptor.get_executor())),
        drained(strand, asio::steady_timer::time_point::max()),
        shared(std::make_shared<detail::ServerShared>(
            detail::ServerShared{std::move(handler), options})) {}

  Awaitable<void> accept_loop();
  void begin_shutdown();
  void remove(const std::shared_ptr<detail::Http1Connection>& connection);

  // The next connection's executor: the loops in turn (each run by one
  // thread, so a connection needs no strand there), else a strand of the
  // acceptor's execution context.
  asio::any_io_executor next_executor() {
    if (loops.empty()) return asio::make_strand(acceptor.get_executor());
    next = (next + 1) % loops.size();
    return loops[next];
  }

  tcp::acceptor acceptor;
  std::vector<asio::any_io_executor> loops;
  std::size_t next = 0;
  std::uint16_t port;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer drained;  // cancelled when the last connection of a shutdown ends
  std::shared_ptr<const detail::ServerShared> shared;
  std::unordered_set<std::shared_ptr<detail::Http1Connection>> connections;
  bool stopping = false;
};

Awaitable<void> Server::Impl::accept_loop() {
  auto self = shared_from_this();
  asio::steady_timer pause(strand);
  while (!stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(next_executor(), use_tuple);
    if (stopping) break;
    if (ec) {
      pause.expires_after(kAcceptRetryPause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    // The place to tell an HTTP/2 prior-knowledge preface from HTTP/1.x,
    // once HTTP/2 is served: both hand the same Request and Response to the
    // handler.
    auto connection = detail::make_http1_connection(std::move(socket), shared);
    connections.insert(connection);
    asio::co_spawn(detail::connection_executor(*connection), detail::run_connection(connection),
                   [self, connection](std::exception_ptr error) {
                     asio::post(self->strand, [self, connection] { self->remove(connection); });
                     // Only a bug gets here (see exchange()); it must not pass unseen.
                     if (error) std::rethrow_exception(error);
                   });
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  while (!connections.empty()) {
    drained.expires_at(asio::steady_timer::time_point::max());
    co_await drained.async_wait(use_tuple);
  }
}

void Server::Impl::begin_shutdown() {
  if (stopping) return;
  stopping = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  for (const auto& connection : connections) {
    asio::post(detail::connection_executor(*connection),
               [connection] { detail::begin_close(*connection); });
  }
}

void Server::Impl::remove(const std::shared_ptr<detail::Http1Connection>& connection) {
  connections.erase(connection);
  if (stopping && connections.empty()) drained.cancel();
}

Server::Server(tcp::acceptor acceptor, Handler handler, ServerOptions options,
               std::vector<asio::any_io_executor> loops)
    : impl_(std::make_shared<Impl>(std::move(acceptor), std::move(handler), options,
                                   std::move(loops))) {}

Server::~Server() = default;

std::uint16_t Server::port() const {
  return impl_->port;
}

Awaitable<void> Server::run() {
  auto impl = impl_;
  co_await asio::co_spawn(impl->strand, impl->accept_loop(), asio::use_awaitable);
}

void Server::shutdown() {
  asio::post(impl_->strand, [impl = impl_] { impl->begin_shutdown(); });
}

}  // namespace vlq::http
