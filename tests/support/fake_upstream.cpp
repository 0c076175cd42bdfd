/*
 * Runs a scripted HTTP/1.1 test server: the constructor binds an OS-chosen port on the configured
 * address, arms the accept loop and runs the io_context on one background thread. Each accepted
 * socket gets a coroutine that reads a request head plus a Content-Length body, asks the responder
 * for a script, records the request and plays the script's steps, then repeats on the same socket
 * until the client or a step ends it. Recorded requests and counters are shared with the test
 * thread under mutex_, and changed_ wakes wait_for_client_closes. Free helpers build response
 * heads, chunks and canned scripts.
 */
#include "support/fake_upstream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace vlq::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
// Async operations yield (error_code, result) tuples instead of throwing, so every failure is
// checked where it happens.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Pattern steps are written in pieces of at most this many bytes.
constexpr std::size_t kPatternBlock = 64 * 1024;

// ASCII-only lowercasing, used to match header names without regard to case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Parses "METHOD target HTTP/1.1\r\nName: value\r\n...\r\n\r\n".
RecordedRequest parse_head(std::string_view head) {
  // The target is everything between the first and the last space, e.g. "GET /a b HTTP/1.1" gives
  // "/a b".
  RecordedRequest r;
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  // Skips the request line and its CRLF so the loop starts at the first field.
  head.remove_prefix(line_end + 2);
  while (!head.empty()) {
    line_end = head.find("\r\n");
    line = head.substr(0, line_end);
    head.remove_prefix(line_end + 2);
    // The empty line is the blank line closing the head; since the caller cuts the head at
    // "\r\n\r\n", it is the last one.
    if (line.empty()) break;
    const auto colon = line.find(':');
    // Values are trimmed of spaces and tabs at both ends; names are kept untrimmed and in their
    // sent case.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return r;
}

}  // namespace

// The reason phrase is always "Scripted"; fields go out in the order given, with no framing added.
std::string response_head(int status,
                          const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
  for (const auto& [name, value] : fields) head += name + ": " + value + "\r\n";
  head += "\r\n";
  return head;
}

Script fixed_answer(int status, std::string body,
                    std::vector<std::pair<std::string, std::string>> fields) {
  // Content-Length is appended after the caller's fields, e.g. body "hi" adds "Content-Length: 2";
  // a caller-supplied one would appear twice.
  fields.emplace_back("Content-Length", std::to_string(body.size()));
  return {Step::write(response_head(status, fields) + body)};
}

std::string chunk(std::string_view data) {
  char size[32];
  // Size in lowercase hex: "hello " (6 bytes) becomes "6\r\nhello \r\n". The final "0\r\n\r\n" is
  // left to the caller.
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

Script answer_framed_both_ways() {
  return {Step::write(response_head(200, {{"Content-Type", "text/plain"},
                                          {"Content-Length", "5"},
                                          {"Transfer-Encoding", "chunked"}}) +
                      chunk("hello ") + chunk("world") + "0\r\n\r\n")};
}

struct FakeUpstream::Connection {
  static asio::awaitable<void> serve(FakeUpstream* server, tcp::socket socket, int id) {
    std::string buffer;
    for (;;) {
      auto [ec, head_size] =
          co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", kTuple);
      if (ec) break;
      RecordedRequest request = parse_head(std::string_view(buffer).substr(0, head_size));
      buffer.erase(0, head_size);
      request.connection = id;
      // If several Content-Length fields match, the last parsable one wins; an unparsable value
      // leaves the earlier size, 0 if none. Chunked request bodies are not decoded.
      std::size_t body_size = 0;
      for (const auto& [name, value] : request.headers) {
        if (lower(name) == "content-length") {
          std::from_chars(value.data(), value.data() + value.size(), body_size);
        }
      }
      // Reads only what is missing, e.g. body_size 10 with 4 bytes buffered reads exactly 6 more.
      if (buffer.size() < body_size) {
        auto [read_ec, n] =
            co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                      asio::transfer_exactly(body_size - buffer.size()), kTuple);
        if (read_ec) break;
      }
      request.body = buffer.substr(0, body_size);
      buffer.erase(0, body_size);
      // The responder runs on the server thread, before the request is recorded, so requests()
      // shows it only after the responder returns.
      Script script = server->responder_(request);
      server->record(std::move(request));
      // play has already counted any client close, so returning here skips the count below.
      if (!co_await play(server, socket, script)) co_return;
    }
    // Reached when a read fails, such as on end of stream, and counted as a client close.
    server->note_client_close();
  }

  // False when the connection is over (closed by the script or the client).
  static asio::awaitable<bool> play(FakeUpstream* server, tcp::socket& socket,
                                    const Script& script) {
    for (const Step& step : script) {
      switch (step.kind) {
        case Step::Kind::write: {
          auto [ec, n] = co_await asio::async_write(socket, asio::buffer(step.bytes), kTuple);
          if (ec) {
            server->note_client_close();
            co_return false;
          }
          break;
        }
        case Step::Kind::sleep: {
          // Only this connection's coroutine waits; the single io thread keeps serving others.
          asio::steady_timer timer(socket.get_executor(), step.delay);
          co_await timer.async_wait(kTuple);
          break;
        }
        case Step::Kind::pattern: {
          // One period longer than a block, so that any offset starts a block.
          static const std::string kCycle = [] {
            std::string c(kPatternBlock + 251, '\0');
            for (std::size_t i = 0; i < c.size(); ++i) c[i] = pattern_byte(i);
            return c;
          }();
          for (std::size_t sent = 0; sent < step.count;) {
            const std::size_t n = std::min(kPatternBlock, step.count - sent);
            auto [ec, written] = co_await asio::async_write(
                socket, asio::buffer(kCycle.data() + sent % 251, n), kTuple);
            if (ec) {
              server->note_client_close();
              co_return false;
            }
            sent += written;
            // Atomic, so the test thread can read progress while writes are under way.
            server->pattern_written_ += written;
          }
          break;
        }
        // A script-ordered close is not counted as a client close.
        case Step::Kind::close: {
          boost::system::error_code ec;
          socket.shutdown(tcp::socket::shutdown_both, ec);
          socket.close(ec);
          co_return false;
        }
        case Step::Kind::reset: {
          boost::system::error_code ec;
          // Zero linger makes close abort the connection with a reset instead of a normal FIN.
          socket.set_option(asio::socket_base::linger(true, 0), ec);
          socket.close(ec);
          co_return false;
        }
        case Step::Kind::hold: {
          // Further bytes are read and discarded until the read fails, then the close is counted.
          std::array<char, 4096> sink;
          for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
            if (ec) break;
          }
          server->note_client_close();
          co_return false;
        }
      }
    }
    // True lets serve wait for the next request on the same connection.
    co_return true;
  }
};

// acceptor_ is built on io_, which is declared before it. The accept is queued before the thread
// starts so io_.run() has work and does not return at once.
FakeUpstream::FakeUpstream(Responder responder, Options options)
    : responder_(std::move(responder)), options_(std::move(options)), acceptor_(io_) {
  const tcp::endpoint endpoint(asio::ip::make_address(options_.address), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  accept_next();
  thread_ = std::thread([this] { io_.run(); });
}

// Stopping leaves suspended coroutines unfinished; the join ensures no handler runs while members
// are destroyed.
FakeUpstream::~FakeUpstream() {
  io_.stop();
  thread_.join();
}

std::string FakeUpstream::url(std::string_view target) const {
  const bool v6 = options_.address.find(':') != std::string::npos;
  std::string host = v6 ? "[" + options_.address + "]" : options_.address;
  return "http://" + host + ":" + std::to_string(port_) + std::string(target);
}

void FakeUpstream::accept_next() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    // An accept error ends the loop without re-arming.
    if (ec) return;
    if (options_.send_buffer > 0) {
      socket.set_option(asio::socket_base::send_buffer_size(options_.send_buffer));
    }
    int id = 0;
    {
      // Ids come from the counter under the lock because connections() reads it from the test
      // thread.
      std::lock_guard lock(mutex_);
      id = ++connections_;
    }
    asio::co_spawn(io_, Connection::serve(this, std::move(socket), id), asio::detached);
    accept_next();
  });
}

void FakeUpstream::record(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  // Waiters are woken even when the request is not kept.
  if (options_.keep_requests) requests_.push_back(std::move(request));
  changed_.notify_all();
}

void FakeUpstream::note_client_close() {
  std::lock_guard lock(mutex_);
  ++client_closes_;
  changed_.notify_all();
}

std::vector<RecordedRequest> FakeUpstream::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int FakeUpstream::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

int FakeUpstream::client_closes() const {
  std::lock_guard lock(mutex_);
  return client_closes_;
}

bool FakeUpstream::wait_for_client_closes(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wakeups; false means the limit passed with fewer than n
  // closes.
  return changed_.wait_for(lock, limit, [&] { return client_closes_ >= n; });
}

}  // namespace vlq::test
