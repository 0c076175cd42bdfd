#pragma once
// Transfer: one request on its way through libcurl. Internal to src/http.
//
// Two sides share it. The driver side (CurlMulti, on its strand) owns the
// easy handle, the header list and the request bytes, and feeds the
// response in through libcurl's callbacks. The consumer side (send() and
// ClientResponse, on any thread) takes the head and the body pieces out and
// waits for news. The state both sides touch is guarded by one mutex that is
// never held while calling into libcurl, the driver or a handler.

#include "http/client/client.hpp"
#include "http/client/client_head.hpp"
#include "http/client/proxy_settings.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlq::http::detail {

class CurlMulti;

// The bytes held for a consumer that has not taken them yet; one more
// piece from libcurl is accepted on top only when nothing is held.
inline constexpr std::size_t kBodyBufferLimit = 128 * 1024;

class Transfer : public std::enable_shared_from_this<Transfer> {
  struct Key {};

 public:
  Transfer(Key, std::weak_ptr<CurlMulti> multi);  // through prepare() only

  // Checks the request and configures an easy handle for it; nothing is
  // sent until the driver starts it.
  static Result<std::shared_ptr<Transfer>, ClientFailure> prepare(ClientRequest request,
                                                                  const ProxySettings& proxies,
                                                                  std::weak_ptr<CurlMulti> multi);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // ---- consumer side: any thread ----

  // The head once it has arrived, the failure when the transfer ended
  // without one, nothing while neither is known.
  std::optional<Result<ResponseHead, ClientFailure>> take_head();
  // The next body item; data is swapped into `delivered`. Resumes a paused
  // transfer once its held bytes are taken.
  std::optional<ClientChunk> take_chunk(std::string& delivered);
  // Completes when take_head() or take_chunk() may have something new, or
  // after the awaiting coroutine's cancellation slot fired (which ends the
  // transfer as cancelled).
  Task<void> wait();
  // The consumer is gone or gave up: ends the transfer as cancelled.
  void cancel();

  // ---- driver side: the multi's strand ----

  void* easy() const noexcept { return easy_; }
  bool wants_cancel();
  // Wipes and frees the request's header list: once the head has arrived,
  // libcurl has no more use for it (nothing is sent again), and header
  // values may be keys that should not outlive the request they went with.
  void release_request_fields() noexcept;
  // Ends the transfer with libcurl's result (a CURLcode), or with `forced`
  // when the driver stopped it. The easy handle must be out of the multi.
  void finish(int curl_code, std::optional<ClientFailure> forced);

  bool running = false;  // in the multi handle (strand only)

 private:
  struct Waiter {
    boost::asio::any_completion_handler<void()> handler;
    boost::asio::any_io_executor work;  // keeps the consumer's context alive
  };

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static int on_send(void* self, char* remote_ip, char* local_ip, int remote_port, int local_port);

  void store_waiter(boost::asio::any_completion_handler<void()> handler,
                    boost::asio::any_io_executor work, boost::asio::cancellation_slot slot);
  void on_cancel_signal(std::uint64_t wait_id);
  bool has_news() const;                // under mutex_
  std::optional<Waiter> take_waiter();  // under mutex_
  static void fire(std::optional<Waiter> waiter);
  void release_handle() noexcept;

  const std::weak_ptr<CurlMulti> multi_;

  // Driver side (strand only, or before start).
  void* easy_ = nullptr;
  void* header_list_ = nullptr;
  std::string url_;
  std::string method_;
  ClientRequestBody body_;
  HeadBuilder head_builder_;
  bool head_done_ = false;
  int sends_ = 0;
  std::optional<ClientFailure> driver_failure_;

  // Shared, under mutex_.
  mutable std::mutex mutex_;
  std::optional<ResponseHead> head_;
  bool head_taken_ = false;
  std::string incoming_;
  bool paused_ = false;  // libcurl holds a piece we refused
  bool finished_ = false;
  std::optional<ClientFailure> failure_;
  bool cancelled_ = false;
  std::optional<Waiter> waiter_;
  std::uint64_t wait_id_ = 0;
  std::uint64_t active_wait_ = 0;  // the wait a cancellation signal may end
};

}  // namespace vlq::http::detail
