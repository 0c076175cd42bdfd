#pragma once
// Internal to the HTTP layer: one HTTP/1.x connection. See server.hpp for
// the behaviour; this header only lets the server start and stop it.

#include "http/server/server.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace vlq::http::detail {

// What every connection of one server shares; immutable.
struct ServerShared {
  Handler handler;
  ServerOptions options;
};

class Http1Connection;

// Makes a connection over an accepted socket, whose executor is the
// connection's: a strand of its own, or a loop run by one thread.
std::shared_ptr<Http1Connection> make_http1_connection(boost::asio::ip::tcp::socket socket,
                                                       std::shared_ptr<const ServerShared> shared);

boost::asio::any_io_executor connection_executor(Http1Connection& connection);

// Serves requests until the connection ends. Runs on the connection's
// executor; the connection must stay alive until it completes.
Awaitable<void> run_connection(std::shared_ptr<Http1Connection> connection);

// Graceful shutdown of one connection; call on the connection's executor.
void begin_close(Http1Connection& connection);

}  // namespace vlq::http::detail
