#include "http/client/loopback_client.hpp"

#include "base/text.hpp"
#include "http/client/request_check.hpp"
#include "http/client/response_reader.hpp"
#include "http/unwritten.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <span>
#include <utility>

namespace vlq::http::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What one read asks of the socket; a connection's buffer starts at this
// size and grows only to hold an unfinished head or chunk-size line.
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kBufferLimit = kHeadLimit + kReadSize;
// Idle connections kept for reuse: the gateways' 32 streams and then some.
constexpr std::size_t kIdleConnections = 64;

ClientFailure failure_of(ClientFailureKind kind) {
  switch (kind) {
    case ClientFailureKind::timed_out:
      return {kind, "the time limit passed"};
    case ClientFailureKind::closed:
      return {kind, "the HTTP client was closed"};
    case ClientFailureKind::cancelled:
      return {kind, "cancelled"};
    default:
      return {kind, "the exchange failed"};
  }
}

ClientFailure broken(std::string description) {
  return ClientFailure{ClientFailureKind::broken, std::move(description)};
}

bool is_blank(std::string_view v) {
  return v.find_first_not_of(" \t") == std::string_view::npos;
}

// "80", "8080"; nothing for an empty, zero or out-of-range port.
std::optional<std::uint16_t> port_of(std::string_view text) {
  if (text.empty()) return 80;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<LoopbackTarget> loopback_target(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!istarts_with(url, kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view path =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  path = path.substr(0, path.find('#'));  // a fragment is never sent
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  LoopbackTarget target;
  std::string_view host;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port_text = after.substr(1);
    error_code ec;
    const auto address = asio::ip::make_address_v6(std::string(host.substr(1, close - 1)), ec);
    if (ec || !address.is_loopback()) return std::nullopt;
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (!iequals(host, "localhost")) {
      error_code ec;
      const auto address = asio::ip::make_address_v4(std::string(host), ec);
      if (ec || !address.is_loopback()) return std::nullopt;
    }
  }
  const auto port = port_of(port_text);
  if (!port) return std::nullopt;

  if (iequals(host, "localhost")) {
    target.endpoints = {tcp::endpoint(asio::ip::address_v4::loopback(), *port),
                        tcp::endpoint(asio::ip::address_v6::loopback(), *port)};
  } else if (host.starts_with('[')) {
    target.endpoints = {tcp::endpoint(
        asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2))), *port)};
  } else {
    target.endpoints = {tcp::endpoint(asio::ip::make_address_v4(std::string(host)), *port)};
  }
  target.host = host;
  if (*port != 80) {
    target.host += ':';
    target.host += std::to_string(*port);
  }
  if (!path.starts_with('/')) target.target = "/";
  target.target += path;
  return target;
}

// ---------------------------------------------------------- the connection

class LoopbackConnection {
 public:
  LoopbackConnection(const asio::any_io_executor& executor, tcp::endpoint peer)
      : socket(executor), peer(peer) {}

  tcp::socket socket;
  const tcp::endpoint peer;

  // Bytes received and not used yet.
  std::string_view unread() const noexcept { return {buffer_.data() + begin_, end_ - begin_}; }
  void consume(std::size_t n) noexcept {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for the next read after the unread bytes, which move to the front
  // first; the buffer grows only when they fill it, up to `limit` bytes.
  // Empty when it can hold no more.
  std::span<char> room(std::size_t limit) {
    if (buffer_.empty()) buffer_.resize(kReadSize);
    if (end_ == buffer_.size()) {
      if (begin_ != 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      } else if (buffer_.size() < limit) {
        buffer_.resize(std::min(buffer_.size() * 2, limit));
      }
    }
    return {buffer_.data() + end_, buffer_.size() - end_};
  }
  void filled(std::size_t n) noexcept { end_ += n; }

  // A kept connection is used again only while its peer has sent nothing:
  // no close, no stray bytes.
  bool quiet() {
    char byte = 0;
    error_code ec;
    socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    return ec == asio::error::would_block || ec == asio::error::try_again;
  }

 private:
  // Answers from the hosted service carry sessions: wiped when released.
  std::vector<char, WipingAllocator<char>> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// ------------------------------------------------------- the exchange guard

// What an exchange shares with its timer and with the pool: the connection
// it uses, whether its consumer is inside a socket operation right now,
// and why it was ended from outside, if it was.
class ExchangeGuard {
 public:
  void attach(LoopbackConnection* connection) {
    std::lock_guard lock(mutex_);
    connection_ = connection;
  }
  // Around every use of the socket by the consumer; false (and nothing
  // may be done) once the exchange was ended from outside.
  bool begin_io() {
    std::lock_guard lock(mutex_);
    if (reason_) return false;
    busy_ = true;
    return true;
  }
  void end_io() {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  std::optional<ClientFailureKind> reason() {
    std::lock_guard lock(mutex_);
    return reason_;
  }
  // The consumer lets go of the connection: nothing else touches it from
  // now on. Gives the reason it was ended from outside, if it was.
  std::optional<ClientFailureKind> detach() {
    std::lock_guard lock(mutex_);
    connection_ = nullptr;
    return reason_;
  }

  // The timer or the pool ends the exchange: a socket operation in progress
  // ends at once (a shutdown wakes it, on Linux also a connect), and a
  // connection the consumer is not using is closed now, so that its peer
  // sees the close while the consumer is away.
  void end(ClientFailureKind kind) {
    std::lock_guard lock(mutex_);
    if (reason_) return;
    reason_ = kind;
    if (connection_ == nullptr) return;
    error_code ec;
    if (busy_) {
      connection_->socket.shutdown(tcp::socket::shutdown_both, ec);
#ifdef _WIN32
      // A shutdown does not end a pending ConnectEx; cancelling the
      // socket's operations (CancelIoEx) does.
      connection_->socket.cancel(ec);
#endif
    } else {
      connection_->socket.close(ec);
    }
  }

  // The pool's list of exchanges in flight and their deadlines, under the
  // pool's mutex.
  ExchangeGuard* previous = nullptr;
  ExchangeGuard* next = nullptr;
  bool enrolled = false;
  LoopbackPool::TimePoint deadline = LoopbackPool::TimePoint::max();

 private:
  std::mutex mutex_;
  LoopbackConnection* connection_ = nullptr;
  bool busy_ = false;
  std::optional<ClientFailureKind> reason_;
};

// ------------------------------------------------------------------ the pool

LoopbackPool::LoopbackPool(asio::any_io_executor executor)
    : executor_(std::move(executor)), timer_(executor_) {}

LoopbackPool::~LoopbackPool() {
  close();
}

void LoopbackPool::close() {
  std::vector<std::unique_ptr<LoopbackConnection>> idle;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    idle.swap(idle_);
    for (ExchangeGuard* guard = enrolled_; guard != nullptr; guard = guard->next) {
      guard->end(ClientFailureKind::closed);
    }
    ++generation_;
    timer_.cancel();
  }
  // The kept connections close as they go.
}

bool LoopbackPool::enroll(ExchangeGuard& guard, TimePoint deadline) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  guard.previous = nullptr;
  guard.next = enrolled_;
  if (enrolled_ != nullptr) enrolled_->previous = &guard;
  enrolled_ = &guard;
  guard.enrolled = true;
  guard.deadline = deadline;
  if (!armed_ || deadline < timer_.expiry()) arm(deadline);
  return true;
}

// A later deadline is only noted: the timer, when it fires early, looks
// again and waits for the earliest one then.
void LoopbackPool::set_deadline(ExchangeGuard& guard, TimePoint deadline) {
  std::lock_guard lock(mutex_);
  guard.deadline = deadline;
  if (!closed_ && (!armed_ || deadline < timer_.expiry())) arm(deadline);
}

void LoopbackPool::arm(TimePoint at) {
  if (at == TimePoint::max()) return;
  armed_ = true;
  timer_.expires_at(at);  // a wait still pending completes as cancelled
  timer_.async_wait([weak = weak_from_this(), generation = ++generation_](const error_code& ec) {
    if (ec) return;
    if (auto pool = weak.lock()) pool->on_timer(generation);
  });
}

void LoopbackPool::on_timer(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return;  // the timer was moved since
  armed_ = false;
  const TimePoint now = std::chrono::steady_clock::now();
  TimePoint earliest = TimePoint::max();
  for (ExchangeGuard* guard = enrolled_; guard != nullptr; guard = guard->next) {
    if (guard->deadline <= now) {
      guard->end(ClientFailureKind::timed_out);
      guard->deadline = TimePoint::max();
    } else {
      earliest = std::min(earliest, guard->deadline);
    }
  }
  if (!closed_) arm(earliest);
}

void LoopbackPool::withdraw(ExchangeGuard& guard) {
  std::lock_guard lock(mutex_);
  if (!guard.enrolled) return;
  if (guard.previous != nullptr) guard.previous->next = guard.next;
  if (guard.next != nullptr) guard.next->previous = guard.previous;
  if (enrolled_ == &guard) enrolled_ = guard.next;
  guard.previous = guard.next = nullptr;
  guard.enrolled = false;
}

std::unique_ptr<LoopbackConnection> LoopbackPool::take(const tcp::endpoint& endpoint) {
  for (;;) {
    std::unique_ptr<LoopbackConnection> connection;
    {
      std::lock_guard lock(mutex_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->peer == endpoint) {
          connection = std::move(*it);
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    if (!connection) return nullptr;
    // A peer that closed while the connection idled, or sent something
    // nobody asked for, does not get the request: the next one is tried.
    if (connection->quiet()) return connection;
  }
}

void LoopbackPool::give_back(std::unique_ptr<LoopbackConnection> connection) {
  std::lock_guard lock(mutex_);
  if (closed_ || idle_.size() >= kIdleConnections) return;  // closed as it goes
  idle_.push_back(std::move(connection));
}

// ------------------------------------------------------------ the exchange

namespace {

// The request head: request line, Host, the caller's fields in order, the
// body's length. In wiping storage, because field values may be keys.
SecretString compose_head(const ClientRequest& request, const LoopbackTarget& target) {
  const std::string_view body = request.body.view();
  std::size_t size = request.method.size() + target.target.size() + target.host.size() + 64;
  for (const ClientHeader& h : request.headers) size += h.name.size() + h.value.size() + 4;
  SecretString head;
  head.reserve(size);
  head.append(request.method);
  head.push_back(' ');
  head.append(target.target);
  head.append(" HTTP/1.1\r\nHost: ");
  head.append(target.host);
  head.append("\r\n");
  for (const ClientHeader& h : request.headers) {
    head.append(h.name);
    head.push_back(':');
    if (!is_blank(h.value.view())) {
      head.push_back(' ');
      head.append(h.value.view());
    }
    head.append("\r\n");
  }
  if (sends_request_body(request.method, body.size())) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, body.size());
    head.append("Content-Length: ");
    head.append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    head.append("\r\n");
  }
  head.append("\r\n");
  return head;
}

class LoopbackExchange final : public BodySource {
 public:
  LoopbackExchange(std::shared_ptr<LoopbackPool> pool, bool head_request)
      : pool_(std::move(pool)), guard_(std::make_shared<ExchangeGuard>()), reader_(head_request) {}
  ~LoopbackExchange() override { release(); }
  LoopbackExchange(const LoopbackExchange&) = delete;
  LoopbackExchange& operator=(const LoopbackExchange&) = delete;

  Task<Result<ResponseHead, ClientFailure>> start(LoopbackTarget target, ClientRequest request);

  std::optional<ClientChunk> ready() override;
  Task<ClientChunk> next() override;

 private:
  enum class Read : std::uint8_t { more, end_of_stream, full, failed };

  Task<std::optional<ClientFailure>> connect(const std::vector<tcp::endpoint>& endpoints);
  Task<std::optional<ClientFailure>> write(std::string_view head, std::string_view body);
  Task<Read> read_more();
  // The socket operation's outcome when the exchange was ended from outside
  // or the awaiting coroutine was cancelled; nothing otherwise.
  std::optional<ClientFailure> interrupted(const error_code& ec);
  ClientChunk fail(ClientFailure failure);
  ClientChunk finish();
  void drop_connection();
  void release();

  std::shared_ptr<LoopbackPool> pool_;
  std::shared_ptr<ExchangeGuard> guard_;
  std::unique_ptr<LoopbackConnection> connection_;
  ResponseReader reader_;
  std::optional<ClientFailure> read_failure_;  // why the last read_more failed
  std::optional<ClientChunk> last_;            // the end or the error, once reached
};

Task<Result<ResponseHead, ClientFailure>> LoopbackExchange::start(LoopbackTarget target,
                                                                  ClientRequest request) {
  const auto began = std::chrono::steady_clock::now();
  const auto total_deadline = request.total_limit == kNoTotalLimit ? LoopbackPool::TimePoint::max()
                                                                   : began + request.total_limit;

  SecretString head = compose_head(request, target);
  for (const tcp::endpoint& endpoint : target.endpoints) {
    connection_ = pool_->take(endpoint);
    if (connection_) break;
  }
  if (connection_) {
    if (!pool_->enroll(*guard_, total_deadline)) co_return failure_of(ClientFailureKind::closed);
    guard_->attach(connection_.get());
  } else {
    const auto connect_deadline = began + kClientConnectLimit;
    if (!pool_->enroll(*guard_, std::min(connect_deadline, total_deadline))) {
      co_return failure_of(ClientFailureKind::closed);
    }
    if (auto failed = co_await connect(target.endpoints)) co_return std::move(*failed);
    if (total_deadline != connect_deadline) pool_->set_deadline(*guard_, total_deadline);
  }

  auto written = co_await write(head.view(), request.body.view());
  // The copies of the field values and the body are not needed any more.
  head = SecretString();
  request = ClientRequest();
  if (written) co_return std::move(*written);

  for (;;) {
    const auto step = reader_.read_head(connection_->unread());
    connection_->consume(step.used);
    if (step.kind == ResponseReader::HeadStep::Kind::done) break;
    if (step.kind == ResponseReader::HeadStep::Kind::too_large) {
      co_return broken("response head too large");
    }
    if (step.kind == ResponseReader::HeadStep::Kind::invalid) {
      co_return broken("not a valid HTTP answer");
    }
    switch (co_await read_more()) {
      case Read::more:
        break;
      case Read::full:
        co_return broken("response head too large");
      case Read::end_of_stream:
        // Also on a kept connection: the request may have been acted on.
        co_return broken("the connection closed before any answer; not sent again");
      case Read::failed:
        co_return std::move(*read_failure_);
    }
  }
  co_return reader_.take_head();
}

std::optional<ClientFailure> LoopbackExchange::interrupted(const error_code& ec) {
  if (auto reason = guard_->reason()) return failure_of(*reason);
  if (ec == asio::error::operation_aborted) return failure_of(ClientFailureKind::cancelled);
  return std::nullopt;
}

Task<std::optional<ClientFailure>> LoopbackExchange::connect(
    const std::vector<tcp::endpoint>& endpoints) {
  // "localhost" has two addresses; a refusal at one is no answer, so the
  // other is tried.
  for (const tcp::endpoint& endpoint : endpoints) {
    auto connection = std::make_unique<LoopbackConnection>(pool_->executor(), endpoint);
    error_code ec;
    connection->socket.open(endpoint.protocol(), ec);
    if (ec) continue;
    connection->socket.set_option(tcp::no_delay(true), ec);
    connection->socket.non_blocking(true, ec);
    connection_ = std::move(connection);
    guard_->attach(connection_.get());
    if (!guard_->begin_io()) co_return interrupted({});
    auto [error] = co_await connection_->socket.async_connect(endpoint, use_tuple);
    guard_->end_io();
    if (auto stop = interrupted(error)) co_return stop;
    if (!error) co_return std::nullopt;
    drop_connection();
  }
  co_return ClientFailure{ClientFailureKind::connect_failed, "could not connect"};
}

Task<std::optional<ClientFailure>> LoopbackExchange::write(std::string_view head,
                                                           std::string_view body) {
  if (!guard_->begin_io()) co_return interrupted({});
  // Head and body leave in one write when the socket takes them, as it
  // mostly does; what it does not take goes out asynchronously.
  std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(body)};
  error_code ec;
  std::size_t written = connection_->socket.write_some(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    written = 0;
  }
  if (!ec && written < head.size() + body.size()) {
    std::array<asio::const_buffer, 2> rest;
    const std::size_t count = unwritten(buffers, written, rest);
    auto [error, n] =
        co_await asio::async_write(connection_->socket, std::span(rest.data(), count), use_tuple);
    ec = error;
  }
  guard_->end_io();
  if (auto stop = interrupted(ec)) co_return stop;
  if (ec) co_return broken("the connection failed while the request was sent");
  co_return std::nullopt;
}

Task<LoopbackExchange::Read> LoopbackExchange::read_more() {
  const std::span<char> room = connection_->room(kBufferLimit);
  if (room.empty()) co_return Read::full;
  if (!guard_->begin_io()) {
    read_failure_ = interrupted({});
    co_return Read::failed;
  }
  auto [ec, n] = co_await connection_->socket.async_read_some(asio::buffer(room), use_tuple);
  guard_->end_io();
  if ((read_failure_ = interrupted(ec))) co_return Read::failed;
  if (ec == asio::error::eof) co_return Read::end_of_stream;
  if (ec) {
    read_failure_ = broken("the connection broke");
    co_return Read::failed;
  }
  connection_->filled(n);
  co_return Read::more;
}

std::optional<ClientChunk> LoopbackExchange::ready() {
  if (last_) return *last_;
  const auto step = reader_.read_body(connection_->unread());
  connection_->consume(step.used);
  switch (step.kind) {
    case ResponseReader::BodyStep::Kind::data:
      return ClientChunk{ClientChunk::Kind::data, step.data, {}};
    case ResponseReader::BodyStep::Kind::end:
      return finish();
    case ResponseReader::BodyStep::Kind::invalid:
      return fail(broken("invalid chunked framing"));
    case ResponseReader::BodyStep::Kind::need_more:
      break;
  }
  return std::nullopt;
}

Task<ClientChunk> LoopbackExchange::next() {
  try {
    for (;;) {
      if (auto chunk = ready()) co_return *chunk;
      switch (co_await read_more()) {
        case Read::more:
          break;
        case Read::full:
          co_return fail(broken("invalid chunked framing"));
        case Read::end_of_stream:
          if (reader_.end_at_close()) co_return finish();
          co_return fail(broken("the connection closed before the end of the body"));
        case Read::failed:
          co_return fail(std::move(*read_failure_));
      }
    }
  } catch (const boost::system::system_error&) {
    // Asio refuses to start a wait in a coroutine that was cancelled
    // already: that ends the exchange as a cancellation during the wait
    // would.
  }
  co_return fail(failure_of(ClientFailureKind::cancelled));
}

ClientChunk LoopbackExchange::fail(ClientFailure failure) {
  last_ = ClientChunk{ClientChunk::Kind::error, {}, std::move(failure)};
  release();
  return *last_;
}

// The body is complete: the connection goes back to the pool when its
// peer may take another request on it and sent nothing beyond the answer.
ClientChunk LoopbackExchange::finish() {
  last_ = ClientChunk{ClientChunk::Kind::end, {}, {}};
  const bool ended_from_outside = guard_->detach().has_value();
  if (!ended_from_outside && reader_.reusable() && connection_->unread().empty()) {
    pool_->give_back(std::move(connection_));
  }
  release();
  return *last_;
}

void LoopbackExchange::drop_connection() {
  guard_->detach();
  connection_.reset();
}

void LoopbackExchange::release() {
  if (connection_) drop_connection();
  pool_->withdraw(*guard_);
}

}  // namespace

Task<Result<ClientResponse, ClientFailure>> send_loopback(std::shared_ptr<LoopbackPool> pool,
                                                          LoopbackTarget target,
                                                          ClientRequest request,
                                                          MakeLoopbackResponse make) {
  if (auto refused = check_client_request(request)) co_return std::move(*refused);
  const bool head_request = request.method == "HEAD";
  auto exchange = std::make_unique<LoopbackExchange>(std::move(pool), head_request);
  std::optional<Result<ResponseHead, ClientFailure>> head;
  try {
    head.emplace(co_await exchange->start(std::move(target), std::move(request)));
  } catch (const boost::system::system_error&) {
    // As in next(): a coroutine cancelled before a wait could start.
    co_return failure_of(ClientFailureKind::cancelled);
  }
  if (!*head) co_return std::move(*head).error();
  co_return make(std::move(exchange), std::move(head->value()));
}

}  // namespace vlq::http::detail
