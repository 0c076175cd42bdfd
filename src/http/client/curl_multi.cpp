#include "http/client/curl_multi.hpp"

#include "http/client/curl_global.hpp"
#include "http/client/curl_transfer.hpp"
#include "platform/sockets.hpp"

#include <curl/curl.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <utility>

namespace vlq::http::detail {

// libcurl's callbacks, with the exact signatures it calls them through.
// They run inside libcurl calls made on the strand (or in the destructor).
// libcurl allows no call into itself from inside a callback unless that
// function's own documentation says so, so none of these calls libcurl:
// what libcurl must do next (a timeout of zero) is queued and run once the
// call that is running has returned (kick).
struct CurlCallbacks {
  static int socket(CURL*, curl_socket_t fd, int what, void* self, void*) noexcept {
    return static_cast<CurlMulti*>(self)->on_socket(fd, what);
  }
  static int timer(CURLM*, long timeout_ms, void* self) noexcept {
    static_cast<CurlMulti*>(self)->on_timer(timeout_ms);
    return 0;
  }
  static curl_socket_t open(void* self, curlsocktype purpose, curl_sockaddr* address) noexcept {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    const int fd = static_cast<CurlMulti*>(self)->on_open(address->family, address->socktype,
                                                          address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }
  static int close(void* self, curl_socket_t fd) noexcept {
    static_cast<CurlMulti*>(self)->on_close(fd);
    return 0;
  }
};

namespace {

// CURL_SOCKET_TIMEOUT as the int the driver passes around: -1, which
// converts back to libcurl's value on every platform (on Windows it is
// INVALID_SOCKET, all bits set).
constexpr int kNoSocket = static_cast<int>(CURL_SOCKET_TIMEOUT);

// Idle connections kept for reuse: the gateways' 32 streams and then some.
constexpr long kIdleConnections = 64;

ClientFailure closed_failure() {
  return ClientFailure{ClientFailureKind::closed, "the HTTP client was closed"};
}

ClientFailure cancelled_failure() {
  return ClientFailure{ClientFailureKind::cancelled, "cancelled"};
}

}  // namespace

Result<std::shared_ptr<CurlMulti>> CurlMulti::create(const boost::asio::any_io_executor& executor) {
  if (!curl_global_setup()) return Error{"libcurl could not be initialised", 0};
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return Error{"libcurl could not create its multi handle", 0};

  auto self = std::make_shared<CurlMulti>(Key{}, executor, multi, ProxySettings::read());

  CURLMcode rc = CURLM_OK;
  auto set = [&](CURLMoption option, auto value) {
    if (rc == CURLM_OK) rc = curl_multi_setopt(multi, option, value);
  };
  set(CURLMOPT_SOCKETFUNCTION, &CurlCallbacks::socket);
  set(CURLMOPT_SOCKETDATA, static_cast<void*>(self.get()));
  set(CURLMOPT_TIMERFUNCTION, &CurlCallbacks::timer);
  set(CURLMOPT_TIMERDATA, static_cast<void*>(self.get()));
  set(CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  // libcurl's own default sizes the idle-connection cache by the transfers
  // running right now, so the last transfers of a burst close the
  // connections the next burst will want.
  set(CURLMOPT_MAXCONNECTS, kIdleConnections);
  if (rc != CURLM_OK) return Error{curl_multi_strerror(rc), 0};
  return self;
}

CurlMulti::CurlMulti(Key, const boost::asio::any_io_executor& executor, void* multi,
                     ProxySettings proxies)
    : strand_(boost::asio::make_strand(executor)),
      timer_(strand_),
      multi_(multi),
      proxies_(std::move(proxies)) {}

// Runs when the last reference is gone: no strand work can be running (it
// would hold a reference), so libcurl may be called from this thread.
CurlMulti::~CurlMulti() {
  auto running = std::exchange(running_, {});
  for (auto& [easy, transfer] : running) {
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(easy));
    transfer->finish(CURLE_OK, closed_failure());
  }
  curl_multi_cleanup(static_cast<CURLM*>(multi_));  // closes the cached connections
  for (auto& [fd, watch] : watches_) watch->descriptor.release();
}

// start, abort and resume are called by consumers, never from inside a
// libcurl callback (waiters always resume after the driver's work, not
// within it), so the strand may run them at once on the calling thread.
void CurlMulti::start(std::shared_ptr<Transfer> transfer) {
  boost::asio::dispatch(strand_, [weak = weak_from_this(), transfer = std::move(transfer)] {
    if (auto self = weak.lock()) {
      self->add(transfer);
    } else {
      transfer->finish(CURLE_OK, closed_failure());
    }
  });
}

void CurlMulti::abort(std::shared_ptr<Transfer> transfer) {
  boost::asio::dispatch(strand_, [weak = weak_from_this(), transfer = std::move(transfer)] {
    auto self = weak.lock();
    if (self && transfer->running) self->finish(*transfer, CURLE_OK, true);
  });
}

void CurlMulti::resume(std::shared_ptr<Transfer> transfer) {
  boost::asio::dispatch(strand_, [weak = weak_from_this(), transfer = std::move(transfer)] {
    auto self = weak.lock();
    if (!self || !transfer->running) return;
    // Delivers the piece libcurl kept back and asks for a timeout of zero
    // to go on reading.
    self->calling_libcurl_ = true;
    curl_easy_pause(static_cast<CURL*>(transfer->easy()), CURLPAUSE_CONT);
    self->calling_libcurl_ = false;
    self->collect_done();
    self->run_kick();
  });
}

void CurlMulti::release_fields(std::shared_ptr<Transfer> transfer) {
  boost::asio::dispatch(strand_, [weak = weak_from_this(), transfer = std::move(transfer)] {
    auto self = weak.lock();
    if (self && transfer->running) transfer->release_request_fields();
  });
}

void CurlMulti::add(const std::shared_ptr<Transfer>& transfer) {
  if (transfer->wants_cancel()) {
    transfer->finish(CURLE_OK, cancelled_failure());
    return;
  }
  CURL* easy = static_cast<CURL*>(transfer->easy());
  CURLcode rc = curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlCallbacks::open);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  if (rc == CURLE_OK) {
    rc = curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlCallbacks::close);
  }
  if (rc == CURLE_OK) {
    rc = curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
  }
  calling_libcurl_ = true;
  const bool added =
      rc == CURLE_OK && curl_multi_add_handle(static_cast<CURLM*>(multi_), easy) == CURLM_OK;
  calling_libcurl_ = false;
  if (!added) {
    run_kick();
    transfer->finish(CURLE_OK,
                     ClientFailure{ClientFailureKind::broken, "the transfer could not start"});
    return;
  }
  transfer->running = true;
  running_.emplace(easy, transfer);
  run_kick();  // adding asked for a timeout of zero
}

void CurlMulti::finish(Transfer& transfer, int curl_code, bool aborted) {
  void* easy = transfer.easy();
  curl_multi_remove_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(easy));
  auto node = running_.extract(easy);  // keeps the transfer alive until it is finished
  transfer.finish(curl_code, aborted ? std::optional(cancelled_failure()) : std::nullopt);
}

void CurlMulti::collect_done() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(static_cast<CURLM*>(multi_), &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // Copied out: the message does not survive removing its handle.
    void* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    auto it = running_.find(easy);
    if (it == running_.end()) continue;
    std::shared_ptr<Transfer> transfer = it->second;
    finish(*transfer, code, false);
  }
}

void CurlMulti::socket_action(int fd, int events) {
  int still_running = 0;
  curl_multi_socket_action(static_cast<CURLM*>(multi_), fd, events, &still_running);
  collect_done();
}

int CurlMulti::on_socket(int fd, int what) {
  auto it = watches_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == watches_.end()) return 0;
    Watch& watch = *it->second;
    if (watch.established) {
      // A connection that has answered goes idle into libcurl's cache and
      // is closed through on_close: it stays registered with the reactor,
      // so that its next request costs no registration. Only the waits end.
      boost::system::error_code ec;
      watch.descriptor.cancel(ec);
      watch.generation = ++next_generation_;
      watch.reading = watch.writing = false;
      watch.wanted = 0;
      return 0;
    }
    // libcurl may close any other descriptor right after, without going
    // through on_close (7.88 does so for a connect attempt that timed out),
    // so the watch lets go of it now.
    watch.descriptor.release();
    watches_.erase(it);
    return 0;
  }
  if (it == watches_.end()) {
    auto watch = std::make_unique<Watch>(strand_);
    boost::system::error_code ec;
    watch->descriptor.assign(fd, ec);
    if (ec) return -1;
    it = watches_.emplace(fd, std::move(watch)).first;
  }
  Watch& watch = *it->second;
  if ((watch.wanted & ~what) != 0) {
    // A direction is no longer wanted: drop both waits and start afresh, so
    // that a ready but unwanted direction cannot wake us again and again.
    boost::system::error_code ec;
    watch.descriptor.cancel(ec);
    watch.generation = ++next_generation_;
    watch.reading = watch.writing = false;
  }
  watch.wanted = what;
  arm(fd, watch);
  return 0;
}

void CurlMulti::arm(int fd, Watch& watch) {
  using Wait = SocketWatch::wait_type;
  auto wait = [&](Wait type, bool read) {
    watch.descriptor.async_wait(type, [weak = weak_from_this(), fd, generation = watch.generation,
                                       read](const boost::system::error_code& ec) {
      if (auto self = weak.lock()) self->on_ready(fd, generation, read, ec);
    });
  };
  if ((watch.wanted & CURL_POLL_IN) != 0 && !watch.reading) {
    watch.reading = true;
    wait(Wait::wait_read, true);
  }
  if ((watch.wanted & CURL_POLL_OUT) != 0 && !watch.writing) {
    watch.writing = true;
    wait(Wait::wait_write, false);
  }
}

void CurlMulti::on_ready(int fd, std::uint64_t generation, bool read,
                         const boost::system::error_code& ec) {
  auto it = watches_.find(fd);
  if (it == watches_.end() || it->second->generation != generation) return;  // a stale wait
  (read ? it->second->reading : it->second->writing) = false;
  if (ec == boost::asio::error::operation_aborted) return;
  if (read && !ec) it->second->established = true;
  socket_action(fd, ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
  // A descriptor whose wait failed is not watched again until libcurl asks
  // anew; waiting again at once would spin.
  if (ec) return;
  it = watches_.find(fd);
  if (it != watches_.end() && it->second->generation == generation) arm(fd, *it->second);
}

// libcurl moves its timeout with nearly every step of every transfer, and
// mostly later (the connect limit, then the total limit). One wait stays
// armed for the earliest deadline asked for; a deadline moved later is
// only noted, and the wait re-arms itself when it fires early.
void CurlMulti::on_timer(long timeout_ms) {
  if (timeout_ms < 0) {
    deadline_.reset();
    return;
  }
  if (timeout_ms == 0) {
    deadline_.reset();
    kick();
    return;
  }
  const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  deadline_ = at;
  if (!timer_armed_ || at < timer_.expiry()) arm_timer(at);
}

void CurlMulti::arm_timer(std::chrono::steady_clock::time_point at) {
  timer_.expires_at(at);  // a wait still pending completes as cancelled
  timer_armed_ = true;
  timer_.async_wait([weak = weak_from_this(),
                     generation = ++timer_generation_](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self || ec || generation != self->timer_generation_) return;
    self->timer_armed_ = false;
    if (!self->deadline_) return;
    if (std::chrono::steady_clock::now() < *self->deadline_) {
      self->arm_timer(*self->deadline_);
      return;
    }
    self->deadline_.reset();
    self->socket_action(kNoSocket, 0);
  });
}

// libcurl wants to run now. Inside add() or resume() (our own calls into
// libcurl) that happens as soon as that call returns; anywhere else it is a
// strand turn away, which is much cheaper than a round through the timer.
void CurlMulti::kick() {
  if (kick_queued_) return;
  kick_queued_ = true;
  if (calling_libcurl_) return;  // run right after the call returns
  boost::asio::post(strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->run_kick();
  });
}

void CurlMulti::run_kick() {
  if (!kick_queued_) return;
  kick_queued_ = false;
  socket_action(kNoSocket, 0);
}

int CurlMulti::on_open(int family, int type, int protocol) {
  if (type != SOCK_STREAM) return -1;  // stream connections only (no QUIC)
  const int fd = static_cast<int>(open_stream_socket(family, protocol));
  if (fd < 0) return -1;
  // The number is new to us: a watch under it belongs to a descriptor that
  // was closed without a word.
  if (auto it = watches_.find(fd); it != watches_.end()) {
    it->second->descriptor.release();
    watches_.erase(it);
  }
  return fd;
}

void CurlMulti::on_close(int fd) {
  boost::system::error_code ec;
  if (auto it = watches_.find(fd); it != watches_.end()) {
    it->second->descriptor.close(ec);
    watches_.erase(it);
    return;
  }
  close_stream_socket(fd);
}

}  // namespace vlq::http::detail
