#include "app/serve_until_ctrl_c.hpp"

#include "http/server/server.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

namespace vlq {

Task<void> serve_until_ctrl_c(http::Server& server, int signal_number) {
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(signal_number, ec);
  if (ec) {
    // Without the notification nothing could ever stop the server
    // gracefully: it shuts down at once instead.
    server.shutdown();
  } else {
    signals.async_wait([&server, &signals](const boost::system::error_code& wait_ec, int) {
      if (wait_ec) return;
      // Removing the last registration restores the default handling.
      signals.clear();
      server.shutdown();
    });
  }
  co_await server.run();
  signals.clear();
}

}  // namespace vlq
