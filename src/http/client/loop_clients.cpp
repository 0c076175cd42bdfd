/*
 * Matches an executor to its loop's client by comparing execution-context addresses: add() records
 * each loop's context, and client_for() scans the entries in order and falls back to the first
 * client.
 */
#include "http/client/loop_clients.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace vlq::http {

namespace {

const void* loop_of(const boost::asio::any_io_executor& executor) {
  return &boost::asio::query(executor, boost::asio::execution::context);
}

}  // namespace

void LoopClients::add(const boost::asio::any_io_executor& loop, HttpClient client) {
  entries_.push_back({loop_of(loop), std::make_unique<HttpClient>(std::move(client))});
}

HttpClient& LoopClients::client_for(const boost::asio::any_io_executor& executor) const {
  const void* loop = loop_of(executor);
  for (const Entry& e : entries_) {
    if (e.loop == loop) return *e.client;
  }
  // No loop matched; front() needs at least one added client.
  return *entries_.front().client;
}

}  // namespace vlq::http
