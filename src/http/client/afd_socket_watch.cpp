#include "http/client/afd_socket_watch.hpp"

#include "platform/sockets.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>

#include <memory>
#include <utility>

namespace vlq::http::detail {

AfdSocketWatch::AfdSocketWatch(const boost::asio::strand<boost::asio::any_io_executor>& strand)
    : device_(strand) {}

AfdSocketWatch::~AfdSocketWatch() = default;  // closing the device ends its polls

void AfdSocketWatch::assign(int socket, boost::system::error_code& ec) {
  // The driver polls the socket beneath any layered provider, through a
  // socket of its own provider.
  const std::intptr_t base = base_socket(socket);
  const PollDevice device = open_poll_device(base);
  if (device.socket == -1) {
    ec = boost::asio::error::no_descriptors;
    return;
  }
  device_.assign(
      boost::asio::generic::stream_protocol(device.family, device.protocol),
      static_cast<boost::asio::generic::stream_protocol::socket::native_handle_type>(device.socket),
      ec);
  if (ec) {
    close_stream_socket(device.socket);
    return;
  }
  socket_ = socket;
  base_ = base;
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
