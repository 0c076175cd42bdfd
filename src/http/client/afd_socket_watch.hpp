#pragma once
// AfdSocketWatch: the SocketWatch of Windows. Internal to src/http.
//
// Waiting on a socket through Asio on Windows ties the socket to the
// completion port of Asio's event loop for the rest of its life, and
// letting go of it again needs a call that Windows has only since 8.1 and
// wine not at all (FileReplaceCompletionInformation); Asio's socket would
// then close it under libcurl's feet. So libcurl's socket is never handed
// to Asio: the socket driver polls it (SocketPoll), asked through a device
// socket of this watch's own, which the provider beneath libcurl's socket
// opened (open_poll_device: no layered provider stands between), and the
// poll ends through Asio's completion port like any other I/O of the
// device. A poll is level-triggered and one-shot, like a wait on a
// descriptor, and leaves the polled socket untouched; one whose socket is
// closed ends at once.
//
// Used on its strand only. The handler of a wait runs on that strand; a
// cancelled wait ends with operation_aborted.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>

namespace vlq::http::detail {

class AfdSocketWatch {
 public:
  using wait_type = boost::asio::socket_base::wait_type;
  using Handler = std::function<void(const boost::system::error_code&)>;

  explicit AfdSocketWatch(const boost::asio::strand<boost::asio::any_io_executor>& strand);
  // Ends the waits; the watched socket stays open.
  ~AfdSocketWatch();
  AfdSocketWatch(const AfdSocketWatch&) = delete;
  AfdSocketWatch& operator=(const AfdSocketWatch&) = delete;

  // Watches `socket` (a SOCKET, as libcurl passes it around).
  void assign(int socket, boost::system::error_code& ec);
  // Waits once until the socket is readable or writable (see SocketPoll).
  void async_wait(wait_type type, Handler handler);
  // Ends the waits in progress.
  void cancel(boost::system::error_code& ec);
  // Ends the waits and forgets the socket, which stays open.
  int release();
  // Ends the waits and closes the socket.
  void close(boost::system::error_code& ec);

 private:
  boost::asio::generic::stream_protocol::socket device_;
  std::intptr_t socket_ = -1;  // as libcurl knows it
  std::intptr_t base_ = -1;    // as the driver knows it
};

}  // namespace vlq::http::detail
