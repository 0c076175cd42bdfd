/*
 * Maps an executor to the HTTP client built for its event loop by comparing the address of the
 * executor's execution context; an executor of no known loop gets the first client.
 */
#include "app_state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace vlq {

const void* RoutingClient::loop_of(const boost::asio::any_io_executor& executor) {
  return &boost::asio::query(executor, boost::asio::execution::context);
}

http::HttpClient& RoutingClient::http_client_for(const boost::asio::any_io_executor& executor) const {
  const void* loop = loop_of(executor);
  for (const LoopClient& c : http_clients) {
    if (c.loop == loop) return *c.client;
  }
  return *http_clients.front().client;
}

}  // namespace vlq
