#pragma once
// CurlMulti: libcurl's multi handle driven by Asio. Internal to src/http.
//
// Every call into libcurl runs on one strand of the program's executor (or
// in the destructor, when nothing else can run). One steady_timer carries
// libcurl's timeout.
//
// The driver opens the connection sockets and closes them when libcurl is
// done with them (libcurl's open and close callbacks; 7.88 closes a socket
// whose connect timed out by itself, right after removing it). While
// libcurl wants to hear about a descriptor, a Watch waits on it through a
// SocketWatch, without owning it. A descriptor that never had bytes to read
// is let go of when libcurl stops watching it, so that no registration
// outlives it; a connection that has answered stays registered while it
// idles in libcurl's cache (libcurl closes those through the close
// callback), so that reusing it costs no registration.
//
// Lifetime: the HttpClient holds the only lasting reference; queued strand
// work holds weak ones and gives up when the driver is gone. Destroying it
// ends every transfer in flight as `closed` and closes every connection.

#include "base/result.hpp"

#include "http/client/proxy_settings.hpp"
#include "http/client/socket_watch.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace vlq::http::detail {

class Transfer;

class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  static Result<std::shared_ptr<CurlMulti>> create(const boost::asio::any_io_executor& executor);
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  // The proxy settings every transfer follows.
  const ProxySettings& proxies() const noexcept { return proxies_; }

  // Any thread, but never from inside a libcurl callback. Each runs on the
  // strand, at once on the calling thread when the strand is free; a
  // transfer that can no longer be started (driver gone, already
  // cancelled) is finished instead.
  void start(std::shared_ptr<Transfer> transfer);
  void abort(std::shared_ptr<Transfer> transfer);
  void resume(std::shared_ptr<Transfer> transfer);
  void release_fields(std::shared_ptr<Transfer> transfer);

 private:
  struct Key {};

 public:
  CurlMulti(Key, const boost::asio::any_io_executor& executor, void* multi, ProxySettings proxies);

 private:
  // A descriptor libcurl wants watched (a connection, or its resolver's
  // wake-up pipe), from its first request until libcurl removes it.
  struct Watch {
    explicit Watch(const boost::asio::strand<boost::asio::any_io_executor>& strand)
        : descriptor(strand) {}
    SocketWatch descriptor;  // released before it is dropped, unless closed
    int wanted = 0;          // CURL_POLL_IN / CURL_POLL_OUT bits
    std::uint64_t generation = 0;
    bool reading = false;
    bool writing = false;
    bool established =
        false;  // has had bytes to read: a connection libcurl closes through on_close
  };

  // libcurl's callbacks (with their exact C signatures) call these.
  friend struct CurlCallbacks;
  int on_socket(int fd, int what);
  void on_timer(long timeout_ms);
  int on_open(int family, int type, int protocol);
  void on_close(int fd);

  void add(const std::shared_ptr<Transfer>& transfer);
  void finish(Transfer& transfer, int curl_code, bool aborted);
  void arm(int fd, Watch& watch);
  void on_ready(int fd, std::uint64_t generation, bool read, const boost::system::error_code& ec);
  void arm_timer(std::chrono::steady_clock::time_point at);
  void kick();
  void run_kick();
  void socket_action(int fd, int events);
  void collect_done();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;
  void* multi_;  // CURLM*
  const ProxySettings proxies_;
  std::unordered_map<int, std::unique_ptr<Watch>> watches_;
  std::unordered_map<void*, std::shared_ptr<Transfer>> running_;  // by easy handle
  std::uint64_t next_generation_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // libcurl's timeout
  bool timer_armed_ = false;
  std::uint64_t timer_generation_ = 0;
  bool kick_queued_ = false;      // libcurl asked for a timeout of zero
  bool calling_libcurl_ = false;  // inside add() or resume()
};

}  // namespace vlq::http::detail
