#pragma once
// The client's own road for plain-http requests to this machine. Internal
// to src/http; HttpClient chooses it (see client.hpp for the guarantees,
// which are the same on both roads).
//
// A request is written in one go (head and body gathered) on a kept-alive
// connection of the pool, or on a new one, and its answer is read by the
// coroutine that awaits send() and next(): nothing runs between the socket
// and the consumer, and nothing is read while the consumer does not ask
// (that is the back-pressure). A kept connection is checked for a close
// before a request is written on it; once written, a request is never
// written again.
//
// Deadlines: each exchange has one, the connect limit and then the total
// limit, and the pool one timer for them all, set for the earliest; an
// exchange that ends only leaves the pool, so a request costs no timer
// work of its own. When a deadline passes (or the client is closed) while
// the consumer waits on the socket, the socket is shut down so that the
// wait ends; while the consumer is away, the connection is closed at once.
//
// Threads: the pool (a mutex) and each exchange's guard (a mutex) may be
// reached from any thread; an exchange's socket only by its consumer, or
// under its guard while the consumer does not use it.

#include "http/client/body_source.hpp"
#include "http/client/client_head.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlq::http::detail {

// Where a request to this machine goes.
struct LoopbackTarget {
  // The addresses to try, in order: one, or 127.0.0.1 then ::1 for
  // "localhost".
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  std::string host;    // the Host field: the URL's host and port as written
  std::string target;  // the path and query as written ("/" when empty)
};

// The target of a plain-http URL whose host is a loopback address written
// as one (an IPv4 address in 127.0.0.0/8 in dotted form, [::1] in any
// form) or "localhost", without user information; nothing for any other
// URL (those go through libcurl).
std::optional<LoopbackTarget> loopback_target(std::string_view url);

class LoopbackConnection;
class ExchangeGuard;

// The kept-alive connections of one client, and the exchanges in flight.
class LoopbackPool : public std::enable_shared_from_this<LoopbackPool> {
 public:
  // Connections and timers run on `executor` (the client's event loop).
  explicit LoopbackPool(boost::asio::any_io_executor executor);
  ~LoopbackPool();
  LoopbackPool(const LoopbackPool&) = delete;
  LoopbackPool& operator=(const LoopbackPool&) = delete;

  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

  // The client is gone: every exchange in flight ends as `closed`, every
  // kept connection is closed, and none is kept from now on.
  void close();

  using TimePoint = std::chrono::steady_clock::time_point;

  // Exchanges register while they run, with their deadline; false once the
  // pool is closed. A deadline may be moved (set_deadline) while enrolled.
  bool enroll(ExchangeGuard& guard, TimePoint deadline);
  void set_deadline(ExchangeGuard& guard, TimePoint deadline);
  void withdraw(ExchangeGuard& guard);
  // A kept connection to `endpoint` that the peer has not closed, if any.
  std::unique_ptr<LoopbackConnection> take(const boost::asio::ip::tcp::endpoint& endpoint);
  // Keeps a connection whose exchange ended cleanly (or closes it).
  void give_back(std::unique_ptr<LoopbackConnection> connection);

 private:
  // Under mutex_.
  void arm(TimePoint at);
  void on_timer(std::uint64_t generation);

  boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::unique_ptr<LoopbackConnection>> idle_;  // the most recently used last
  ExchangeGuard* enrolled_ = nullptr;                      // a list through the guards
  boost::asio::steady_timer timer_;                        // for the earliest deadline
  bool armed_ = false;
  std::uint64_t generation_ = 0;  // of the wait that counts
};

using MakeLoopbackResponse = ClientResponse (*)(std::unique_ptr<BodySource>, ResponseHead);

// Sends `request` (whose URL gave `target`) through the pool, once, and
// completes when the final head has arrived; `make` builds the response.
Task<Result<ClientResponse, ClientFailure>> send_loopback(std::shared_ptr<LoopbackPool> pool,
                                                          LoopbackTarget target,
                                                          ClientRequest request,
                                                          MakeLoopbackResponse make);

}  // namespace vlq::http::detail
