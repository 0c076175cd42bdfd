#pragma once
// Server: serves HTTP/1.1 on an already listening TCP acceptor, one
// coroutine per connection, until a graceful shutdown.
//
// - Keep-alive; a request head may take up to `header_limit` bytes; a
//   malformed head (a request target holding "#" included) is answered 400
//   and one over the limit 431, both empty, and the connection is closed;
//   no handler sees such a request.
// - Request bodies are read only by the handler (RequestBody). `100
//   Continue` goes out only when the handler starts reading. When an answer
//   leaves the body unread (beyond what already arrived with the head), the
//   answer says `connection: close` and the connection is closed after it, so
//   a body is never parsed as a request.
// - A connection never holds more than `header_limit` bytes that the parser
//   cannot use yet. A chunk-size line (with its extensions) or a trailer
//   section that would need more fails the handler's body read, as broken
//   chunked framing does, and nothing more of it is kept: the handler
//   answers the failure in its own words, and that answer closes the
//   connection.
// - Answers: HEAD and 1xx/204/304 answers have no body; a streamed body goes
//   out with its length when known, else chunked (HTTP/1.1) or delimited by
//   closing the connection (HTTP/1.0). A stream's error item breaks the
//   answer off (no final chunk, connection closed).
// - A client that goes away (end of stream or reset) is noticed within
//   `peer_check_interval` while its request is being answered, also when
//   no byte needs to be written: a streamed body is then dropped, and a
//   handler whose request asks for it is cancelled
//   (Request::cancel_on_disconnect).
// - Every wait on the client has a deadline (ServerOptions); handlers and
//   streams keep their own.
//
// Threads: run() and shutdown() may be called from any thread; each
// connection runs on its own strand of the acceptor's execution context (or
// on one of the single-threaded loops it was given), and the handler is
// called there, from many connections at once.

#include "http/handler.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace vlq::http {

struct ServerOptions {
  // The most bytes of a request line and header fields together; also the
  // most a connection holds of an unfinished chunk-size line or trailer
  // section.
  std::size_t header_limit = 64 * 1024;
  // From waiting for a request (an idle keep-alive connection included)
  // until its head is complete.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(60)};
  // Each read of a request body and each write of an answer.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};
  // How long a closing connection keeps reading what the client still sends,
  // so that the client can read the answer before the connection goes away.
  std::chrono::milliseconds linger_timeout{std::chrono::seconds(2)};
  // How often an open request checks whether its client has gone away.
  std::chrono::milliseconds peer_check_interval{std::chrono::milliseconds(200)};
};

class Server {
 public:
  // Takes over a listening acceptor. The handler must outlive the server.
  // Accepted connections go to `loops` in turn, or each to a strand of its
  // own on the acceptor's execution context when `loops` is empty. Each of
  // `loops` must be run by exactly one thread: a connection there needs no
  // strand.
  Server(boost::asio::ip::tcp::acceptor acceptor, Handler handler, ServerOptions options = {},
         std::vector<boost::asio::any_io_executor> loops = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The local port of the acceptor.
  std::uint16_t port() const;

  // Accepts and serves until shutdown() has been called and every connection
  // has ended. Await it once, on any executor. Connection failures are never
  // reported here; a handler's exception other than a system_error is a bug
  // and leaves the context's run() as an exception.
  Awaitable<void> run();

  // Graceful shutdown: stops accepting, closes idle keep-alive connections,
  // lets requests in flight finish (streamed bodies included) and closes
  // their connections after their answers. Thread-safe; idempotent; may come
  // before run().
  void shutdown();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vlq::http
