#pragma once
// SocketWatch: waits, on the strand it was made with, for a socket that
// libcurl owns to become readable or writable, without taking it over.
// Internal to src/http.
//
// It offers what CurlMulti uses of asio::posix::stream_descriptor (assign,
// async_wait, cancel, release, close), which is what it is on Linux; on
// Windows it is AfdSocketWatch (see there for why Asio's own sockets cannot
// serve).

#ifdef _WIN32
#include "http/client/afd_socket_watch.hpp"
namespace vlq::http::detail {
using SocketWatch = AfdSocketWatch;
}  // namespace vlq::http::detail
#else
#include <boost/asio/posix/stream_descriptor.hpp>
namespace vlq::http::detail {
using SocketWatch = boost::asio::posix::stream_descriptor;
}  // namespace vlq::http::detail
#endif
