#include "http/client/afd_socket_watch.hpp"

#include "platform/sockets.hpp"

#include <boost/asio/windows/overlapped_ptr.hpp>

#include <memory>
#include <utility>

namespace vlq::http::detail {

AfdSocketWatch::AfdSocketWatch(const boost::asio::strand<boost::asio::any_io_executor>& strand)
    : device_(strand) {}

AfdSocketWatch::~AfdSocketWatch() = default;  // closing the device ends its polls

void AfdSocketWatch::assign(int socket, boost::system::error_code& ec) {
  // Any socket of the driver can ask about any other, whatever its family.
  using Protocol = boost::asio::generic::stream_protocol;
  device_.open(Protocol(AF_INET, IPPROTO_TCP), ec);
  if (ec) device_.open(Protocol(AF_INET6, IPPROTO_TCP), ec);
  if (ec) return;
  socket_ = socket;
  base_ = base_socket(socket_);
}

void AfdSocketWatch::async_wait(wait_type type, Handler handler) {
  // The driver writes into the request until the poll ends: the request
  // lives as long as the handler of its end.
  auto poll = std::make_shared<SocketPoll>();
  boost::asio::windows::overlapped_ptr op(
      device_.get_executor(),
      [poll, handler = std::move(handler)](const boost::system::error_code& ec, std::size_t) {
        // Whatever the driver saw, the socket is worth another look by libcurl.
        handler(ec);
      });
  const int error = poll->start(
      static_cast<std::intptr_t>(device_.native_handle()), base_,
      type == wait_type::wait_read ? SocketPoll::Direction::read : SocketPoll::Direction::write,
      op.get());
  if (error == 0) {
    op.release();  // its end arrives through the completion port
    return;
  }
  op.complete(boost::system::error_code(error, boost::system::system_category()), 0);
}

void AfdSocketWatch::cancel(boost::system::error_code& ec) {
  ec.clear();
  if (device_.is_open()) device_.cancel(ec);
}

int AfdSocketWatch::release() {
  boost::system::error_code ec;
  cancel(ec);
  base_ = -1;
  return static_cast<int>(std::exchange(socket_, -1));
}

void AfdSocketWatch::close(boost::system::error_code& ec) {
  ec.clear();
  const std::intptr_t socket = release();
  if (socket != -1) close_stream_socket(socket);
}

}  // namespace vlq::http::detail
