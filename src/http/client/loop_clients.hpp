#pragma once
// LoopClients: the outgoing clients of a process, one per event loop. A
// request goes out through the client of the loop its handler runs on, so
// that a transfer and the connection it answers never wait on each other
// across threads.
//
// Filled once at start-up, before any request is served; afterwards only
// read, from any thread.

#include "http/client/client.hpp"

#include <memory>
#include <vector>

namespace vlq::http {

class LoopClients {
 public:
  // Adds the client that runs on `loop` (an event loop's executor).
  void add(const boost::asio::any_io_executor& loop, HttpClient client);

  // The client of the loop that runs `executor` (a connection's strand or
  // the loop itself); the first client for an executor of no loop of
  // these. At least one client must have been added.
  HttpClient& client_for(const boost::asio::any_io_executor& executor) const;

  bool empty() const noexcept { return entries_.empty(); }

 private:
  struct Entry {
    const void* loop;  // the loop's execution context
    std::unique_ptr<HttpClient> client;
  };
  std::vector<Entry> entries_;
};

}  // namespace vlq::http
