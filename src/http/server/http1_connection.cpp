#include "http/server/http1_connection.hpp"

#include "base/text.hpp"
#include "http/server/request_parser.hpp"
#include "http/syntax.hpp"
#include "http/unwritten.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <tuple>
#include <utility>

namespace vlq::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The most bytes asked of the socket at once.
constexpr std::size_t kReadSize = 16 * 1024;
// A closing connection reads at most this much of what the client still
// sends before it gives up on a clean close.
constexpr std::size_t kLingerByteLimit = 16 * 1024 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Fields the server writes itself: the framing and the connection's own.
// Values a handler set for them are dropped.
constexpr std::array<std::string_view, 8> kServerOwnedFields = {
    "connection", "content-length", "keep-alive",        "proxy-connection",
    "te",         "trailer",        "transfer-encoding", "upgrade"};

bool is_server_owned(std::string_view name) {
  for (auto owned : kServerOwnedFields) {
    if (owned == name) return true;
  }
  return false;
}

// The length a content-length field gives, when every value of it is the
// same plain decimal number.
std::optional<std::uint64_t> declared_content_length(const Headers& headers) {
  std::optional<std::uint64_t> length;
  for (auto field : headers) {
    if (field.name != "content-length") continue;
    std::uint64_t n = 0;
    const auto* begin = field.value.data();
    const auto* end = begin + field.value.size();
    auto [p, ec] = std::from_chars(begin, end, n);
    if (field.value.empty() || ec != std::errc() || p != end || field.value.front() == '+') {
      return std::nullopt;
    }
    if (length && *length != n) return std::nullopt;
    length = n;
  }
  return length;
}

// IMF-fixdate of the current second, built once per second and thread.
std::string_view http_date() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[29];
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    static constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The civil calendar of std::chrono: UTC on every platform, with no
    // thread-unsafe or platform-only call.
    namespace chrono = std::chrono;
    const auto second = chrono::floor<chrono::seconds>(chrono::system_clock::from_time_t(now));
    const auto day = chrono::floor<chrono::days>(second);
    const chrono::year_month_day date(day);
    const chrono::hh_mm_ss time(second - day);
    auto two = [](char* p, int v) {
      p[0] = static_cast<char>('0' + v / 10);
      p[1] = static_cast<char>('0' + v % 10);
    };
    std::memcpy(text, kDays[chrono::weekday(day).c_encoding()], 3);
    text[3] = ',';
    text[4] = ' ';
    two(text + 5, static_cast<int>(static_cast<unsigned>(date.day())));
    text[7] = ' ';
    std::memcpy(text + 8, kMonths[static_cast<unsigned>(date.month()) - 1], 3);
    text[11] = ' ';
    const int year = static_cast<int>(date.year());
    two(text + 12, year / 100);
    two(text + 14, year % 100);
    text[16] = ' ';
    two(text + 17, static_cast<int>(time.hours().count()));
    text[19] = ':';
    two(text + 20, static_cast<int>(time.minutes().count()));
    text[22] = ':';
    two(text + 23, static_cast<int>(time.seconds().count()));
    std::memcpy(text + 25, " GMT", 4);
    cached_second = now;
  }
  return {text, sizeof text};
}

void append_number(std::string& out, std::uint64_t n, int base = 10) {
  char digits[24];
  auto [p, ec] = std::to_chars(digits, digits + sizeof digits, n, base);
  out.append(digits, p);
}

// The status line, the handler's fields (less those the server owns) and
// the server's own fields.
void write_head(std::string& out, std::uint16_t status, const Headers& headers,
                std::optional<std::uint64_t> content_length, bool chunked, bool keep_alive,
                int version) {
  out.clear();
  out += "HTTP/1.1 ";
  append_number(out, status);
  out += ' ';
  const auto known = bhttp::int_to_status(status);
  if (known != bhttp::status::unknown) {
    const auto reason = bhttp::obsolete_reason(known);
    out.append(reason.data(), reason.size());
  }
  out += "\r\n";
  for (auto field : headers) {
    if (is_server_owned(field.name)) continue;
    // A value with CR, LF, NUL or another control byte would split the head.
    if (!is_token(field.name) || !is_field_value(field.value)) continue;
    out += field.name;
    out += ": ";
    out += field.value;
    out += "\r\n";
  }
  if (content_length) {
    out += "content-length: ";
    append_number(out, *content_length);
    out += "\r\n";
  }
  if (chunked) out += "transfer-encoding: chunked\r\n";
  if (version >= 11 && !keep_alive) out += "connection: close\r\n";
  if (version == 10 && keep_alive) out += "connection: keep-alive\r\n";
  if (!headers.contains("date")) {
    out += "date: ";
    out += http_date();
    out += "\r\n";
  }
  out += "\r\n";
}

using Buffer = beast::basic_flat_buffer<WipingAllocator<char>>;

}  // namespace

class Http1Connection final : public RequestBody,
                              public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(tcp::socket socket, std::shared_ptr<const ServerShared> shared)
      : socket_(std::move(socket)),
        shared_(std::move(shared)),
        options_(shared_->options),
        deadline_timer_(socket_.get_executor()),
        peer_timer_(socket_.get_executor()) {}

  asio::any_io_executor executor() { return socket_.get_executor(); }

  Awaitable<void> run();
  void begin_close();

  // RequestBody of the request being answered.
  std::optional<std::uint64_t> declared_length() const noexcept override {
    if (!parser_ || !parser_->is_header_done()) return std::nullopt;
    auto length = parser_->content_length();
    if (!length) return std::nullopt;
    return *length;
  }
  bool finished() const noexcept override { return parser_ && parser_->is_done(); }
  Awaitable<Result<std::size_t, BodyError>> read_some(std::span<char> into) override;

 private:
  enum class HeadOutcome : std::uint8_t { ready, closed, malformed, too_large, bad_version };
  enum class BodyMode : std::uint8_t { none, fixed, length, chunked, until_close };

  Awaitable<void> serve();
  Awaitable<HeadOutcome> read_head();
  Awaitable<error_code> read_more();
  Awaitable<bool> exchange();
  Awaitable<void> write_response(Request& request, Response response);
  Awaitable<void> stream_body(std::unique_ptr<BodyStream> stream, BodyMode mode,
                              std::optional<std::uint64_t> length, std::uint64_t sent,
                              std::optional<BodyChunk> pending);
  // The buffers of one body piece as `mode` frames it (a chunk with its
  // size line, or the bytes alone); returns how many it used (at most 3).
  std::size_t frame_piece(BodyMode mode, std::string_view bytes, std::span<asio::const_buffer> out);
  Awaitable<bool> write(std::span<const asio::const_buffer> buffers);
  Awaitable<void> answer_head_error(std::uint16_t status);
  Awaitable<void> close(bool linger);

  // Every wait on the client has a deadline. One timer per connection keeps
  // it: setting a deadline is a clock read and a store, and the timer moves
  // only when a deadline comes sooner than the one it waits for; when it
  // fires for a deadline that has moved on, it waits again. A read or write
  // still pending when its deadline passes ends with beast::error::timeout
  // and the connection is closed. (A timer armed and cancelled around every read
  // and write costs a handler and another poll of the reactor each time.)
  void expires_after(std::chrono::milliseconds limit);
  void arm_deadline(std::chrono::steady_clock::time_point at);
  void on_deadline(std::uint64_t generation);
  std::optional<error_code> deadline_passed();
  error_code timed_out(error_code ec);
  Awaitable<std::tuple<error_code, std::size_t>> receive(asio::mutable_buffer into);
  Awaitable<error_code> send_all(std::span<const asio::const_buffer> buffers);

  void consume(std::size_t n);
  void drain_buffered_body();
  void watch_peer();
  void on_peer_tick(error_code ec);
  bool peer_has_gone();
  BodyError fail_body(std::string message) {
    body_failure_ = BodyError{BodyError::Kind::failed, std::move(message)};
    return *body_failure_;
  }
  // The failure of a read for the body, in the reader's words.
  BodyError fail_body_read(error_code ec);

  tcp::socket socket_;
  std::shared_ptr<const ServerShared> shared_;
  const ServerOptions& options_;
  asio::steady_timer deadline_timer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool deadline_armed_ = false;
  std::uint64_t deadline_generation_ = 0;  // of the timer's wait that counts
  bool waiting_ = false;                   // a read or write on the client is pending
  bool timed_out_ = false;                 // the deadline cancelled it
  Buffer buffer_;
  std::string head_;
  char size_line_[24];  // the size line of the chunk being written
  // Cancels what the connection's coroutine awaits: the request of a
  // client that went away.
  asio::cancellation_signal cancel_;
  asio::steady_timer peer_timer_;
  bool watching_ = false;  // a peer check is pending

  // Connection state.
  bool idle_ = false;     // waiting for the first byte of a request
  bool closing_ = false;  // graceful shutdown: no further request
  bool abort_ = false;    // the answer broke off: reset rather than close cleanly

  // State of the request being answered.
  Request* current_ = nullptr;
  std::optional<RequestParser> parser_;
  bool expect_continue_ = false;
  std::optional<BodyError> body_failure_;
  bool reuse_ = false;      // the connection may carry another request
  bool streaming_ = false;  // a streamed body is being written
  bool peer_gone_ = false;  // the client closed or reset its side
  bool cancelled_ = false;  // the request was cancelled because of it
};

Awaitable<void> Http1Connection::run() {
  error_code ec;
  auto& socket = socket_;
  // Small writes of a stream must leave at once, not wait for an ACK.
  socket.set_option(tcp::no_delay(true), ec);
  // Only the peek of peer_has_gone() is synchronous, and it must not block.
  socket.non_blocking(true, ec);
  // The conversation runs under a cancellation signal of its own, which
  // cancels the request being answered when its client goes away.
  co_await asio::co_spawn(socket_.get_executor(), serve(),
                          asio::bind_cancellation_slot(cancel_.slot(), asio::use_awaitable));
  current_ = nullptr;
  peer_timer_.cancel();
  deadline_timer_.cancel();
}

void Http1Connection::begin_close() {
  closing_ = true;
  if (idle_) {
    error_code ec;
    socket_.cancel(ec);
  }
}

Awaitable<void> Http1Connection::serve() {
  for (;;) {
    if (closing_) break;
    const HeadOutcome head = co_await read_head();
    if (head == HeadOutcome::closed) {
      co_await close(false);
      co_return;
    }
    if (head == HeadOutcome::malformed) {
      co_await answer_head_error(400);
      co_return;
    }
    if (head == HeadOutcome::too_large) {
      co_await answer_head_error(431);
      co_return;
    }
    if (head == HeadOutcome::bad_version) {
      co_await answer_head_error(505);
      co_return;
    }
    if (!co_await exchange()) break;
  }
  // Whatever the client sent that was not read (an unread body, pipelined
  // requests) must not turn the close into a reset that destroys the answer
  // before the client has read it.
  const bool unread = buffer_.size() != 0 || (parser_ && !parser_->is_done());
  co_await close(unread);
}

Awaitable<Http1Connection::HeadOutcome> Http1Connection::read_head() {
  parser_.emplace(options_.header_limit);
  expires_after(options_.head_timeout);
  if (buffer_.size() == 0) {
    // Only a connection with nothing of a next request is idle: shutdown
    // closes it at once, while a request that has begun may finish.
    idle_ = true;
    const error_code ec = co_await read_more();
    idle_ = false;
    if (ec) co_return HeadOutcome::closed;
  }
  for (;;) {
    error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    consume(used);
    if (!ec) break;
    if (ec == bhttp::error::header_limit) co_return HeadOutcome::too_large;
    if (ec == bhttp::error::bad_version) co_return HeadOutcome::bad_version;
    if (ec != bhttp::error::need_more) co_return HeadOutcome::malformed;
    const error_code rec = co_await read_more();
    if (rec == bhttp::error::header_limit) co_return HeadOutcome::too_large;
    if (rec) co_return HeadOutcome::closed;
  }
  if (parser_->version < 10 || parser_->version >= 20) co_return HeadOutcome::bad_version;
  // From here on a put() parses as much body as the input holds.
  parser_->eager(true);
  co_return HeadOutcome::ready;
}

// Whenever more input is needed, all the buffer holds is what the parser
// cannot use yet: an unfinished head, chunk-size line (with its extensions)
// or trailer section. Beast bounds only the head; this bounds all of them by
// the head's limit, so that no client makes a connection hold more, and
// refuses with header_limit once the buffer is full.
Awaitable<error_code> Http1Connection::read_more() {
  const std::size_t held = buffer_.size();
  if (held >= options_.header_limit) co_return bhttp::error::header_limit;
  const std::size_t room = std::min(kReadSize, options_.header_limit - held);
  auto [ec, n] = co_await receive(buffer_.prepare(room));
  if (!ec) buffer_.commit(n);
  co_return ec;
}

Awaitable<bool> Http1Connection::exchange() {
  RequestParser& parser = *parser_;
  const int version = parser.version;
  const auto expect = parser.headers.first("expect");
  // A 100 Continue is for HTTP/1.1 clients only, and only when a body follows.
  expect_continue_ =
      version >= 11 && expect && iequals(*expect, "100-continue") && !parser.is_done();
  body_failure_.reset();
  reuse_ = false;
  streaming_ = false;
  peer_gone_ = false;
  cancelled_ = false;

  Request request(std::move(parser.method), std::move(parser.target), version,
                  std::move(parser.headers), *this);
  current_ = &request;
  watch_peer();
  bool failed = false;
  try {
    Response response = co_await shared_->handler(request);
    co_await write_response(request, std::move(response));
  } catch (const boost::system::system_error&) {
    // A handler or stream that failed on I/O (cancellation included) ends
    // the connection; any other exception is a bug and goes on up.
    failed = true;
  }
  current_ = nullptr;
  if (cancelled_) {
    // Lifts the cancellation, so that the connection can still close.
    co_await asio::this_coro::reset_cancellation_state();
    co_return false;
  }
  if (failed) {
    abort_ = streaming_;
    co_return false;
  }
  co_return reuse_;
}

// Polls rather than waits for readability: the socket is registered
// edge-triggered, and an end of stream that arrives behind unread body
// bytes would never be reported to a wait. While requests are open a check
// runs every interval (one peek); an idle connection runs none.
void Http1Connection::watch_peer() {
  if (watching_) return;  // the pending check will see the current request
  watching_ = true;
  peer_timer_.expires_after(options_.peer_check_interval);
  peer_timer_.async_wait([self = shared_from_this()](error_code ec) { self->on_peer_tick(ec); });
}

void Http1Connection::on_peer_tick(error_code ec) {
  watching_ = false;
  if (ec || current_ == nullptr) return;
  if (!peer_gone_ && peer_has_gone()) peer_gone_ = true;
  // A departed client stops a stream and a handler that asked for it; any
  // other handler runs to its end, so that its work is never cut in half.
  if (peer_gone_ && (streaming_ || current_->cancel_on_disconnect())) {
    cancelled_ = true;
    cancel_.emit(asio::cancellation_type::terminal);
    return;
  }
  watch_peer();
}

bool Http1Connection::peer_has_gone() {
  auto& socket = socket_;
  if (!socket.is_open()) return true;
  char byte = 0;
  error_code ec;
  const std::size_t n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  if (ec) return true;  // end of stream, reset, closed
  return n == 0;
}

// Request heads carry bearer secrets and setup bodies carry keys: bytes the
// parser is done with are wiped before the buffer gives up their place.
void Http1Connection::consume(std::size_t n) {
  secure_wipe(buffer_.data().data(), n);
  buffer_.consume(n);
}

void Http1Connection::drain_buffered_body() {
  RequestParser& parser = *parser_;
  if (parser.is_done() || body_failure_ || buffer_.size() == 0) return;
  // What already arrived with the head can be skipped without waiting on
  // the client; if that completes the body, the connection stays usable.
  parser.discard_body();
  error_code ec;
  const std::size_t used = parser.put(buffer_.data(), ec);
  consume(used);
  if (ec && ec != bhttp::error::need_more) fail_body(ec.message());
}

Awaitable<Result<std::size_t, BodyError>> Http1Connection::read_some(std::span<char> into) {
  if (body_failure_) co_return *body_failure_;
  RequestParser& parser = *parser_;
  if (parser.is_done() || into.empty()) co_return std::size_t{0};
  for (;;) {
    if (buffer_.size() != 0) {
      parser.output_to(into);
      error_code ec;
      const std::size_t used = parser.put(buffer_.data(), ec);
      consume(used);
      // A client that sent body bytes without waiting needs no invitation.
      if (used != 0) expect_continue_ = false;
      if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
        co_return fail_body("the body's chunked framing is invalid");
      }
      if (parser.produced() != 0 || parser.is_done()) co_return parser.produced();
    }
    if (expect_continue_) {
      // The first read that needs the client's bytes invites them.
      expect_continue_ = false;
      expires_after(options_.io_timeout);
      const asio::const_buffer invitation = asio::buffer(kContinue);
      const error_code ec = co_await send_all(std::span(&invitation, 1));
      if (ec) co_return fail_body("the connection failed before the body was sent");
    }
    expires_after(options_.io_timeout);
    // A body of announced length, with nothing of it held, goes straight
    // from the socket into the reader's buffer: no copy, and as much at
    // once as the reader has room for.
    boost::optional<std::uint64_t> remaining;
    if (!parser.chunked()) remaining = parser.content_length_remaining();
    if (remaining && *remaining != 0) {
      const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), *remaining));
      auto [ec, n] = co_await receive(asio::buffer(into.data(), room));
      if (ec) co_return fail_body_read(ec);
      parser.count_in_place();
      error_code pec;
      parser.put(asio::buffer(into.data(), n), pec);
      co_return n;
    }
    const error_code ec = co_await read_more();
    if (ec) co_return fail_body_read(ec);
  }
}

BodyError Http1Connection::fail_body_read(error_code ec) {
  if (ec == bhttp::error::header_limit) {
    return fail_body("a chunk-size line or the trailer section is too long");
  }
  if (ec == beast::error::timeout) {
    return fail_body("the client sent no body data within the time limit");
  }
  if (ec == asio::error::eof) {
    return fail_body("the client closed the connection before the body was complete");
  }
  if (ec == asio::error::operation_aborted) return fail_body("the request was cancelled");
  return fail_body("the connection failed while the body was being read");
}

Awaitable<void> Http1Connection::write_response(Request& request, Response response) {
  RequestParser& parser = *parser_;
  drain_buffered_body();
  const std::uint16_t status =
      response.status >= 100 && response.status <= 999 ? response.status : 500;
  const bool bodiless_status = status < 200 || status == 204 || status == 304;
  std::unique_ptr<BodyStream> stream = response.body.take_stream();
  const std::string_view fixed = response.body.fixed_bytes();

  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  BodyMode mode = BodyMode::none;
  if (status < 200 || status == 204) {
    // These answers have no body and announce none.
  } else if (status == 304) {
    // A 304 may announce the length of the representation it stands for.
    content_length = declared_content_length(response.headers);
  } else if (!stream) {
    content_length = fixed.size();
    mode = BodyMode::fixed;
  } else {
    content_length = stream->exact_length();
    if (!content_length) content_length = declared_content_length(response.headers);
    if (content_length) {
      mode = BodyMode::length;
    } else if (request.version() >= 11) {
      chunked = !request.is_head();
      mode = BodyMode::chunked;
    } else {
      mode = BodyMode::until_close;
    }
  }
  if (request.is_head() || bodiless_status) mode = BodyMode::none;
  // A body that will not be sent is released before anything is written.
  if (mode != BodyMode::length && mode != BodyMode::chunked && mode != BodyMode::until_close) {
    stream.reset();
  }

  reuse_ = parser.keep_alive() && parser.is_done() && !body_failure_ && !closing_ &&
           status >= 200 && mode != BodyMode::until_close;
  write_head(head_, status, response.headers, content_length, chunked, reuse_, request.version());

  std::array<asio::const_buffer, 4> buffers = {asio::buffer(head_), asio::buffer(fixed)};
  std::size_t count = mode == BodyMode::fixed && !fixed.empty() ? 2 : 1;
  // A first piece already at hand leaves with the head, in one write.
  std::optional<BodyChunk> first;
  std::uint64_t sent = 0;
  if (stream) first = stream->ready();
  if (first && first->kind == BodyChunk::Kind::data && !first->bytes.empty() &&
      (mode != BodyMode::length || first->bytes.size() <= *content_length)) {
    count += frame_piece(mode, first->bytes, std::span(buffers).subspan(1));
    sent = first->bytes.size();
    first.reset();
  }
  if (!co_await write(std::span(buffers.data(), count))) {
    reuse_ = false;
    co_return;
  }
  if (stream) co_await stream_body(std::move(stream), mode, content_length, sent, std::move(first));
}

std::size_t Http1Connection::frame_piece(BodyMode mode, std::string_view bytes,
                                         std::span<asio::const_buffer> out) {
  if (mode != BodyMode::chunked) {
    out[0] = asio::buffer(bytes);
    return 1;
  }
  auto [end, ec] = std::to_chars(size_line_, size_line_ + 20, bytes.size(), 16);
  end[0] = '\r';
  end[1] = '\n';
  out[0] = asio::buffer(size_line_, static_cast<std::size_t>(end + 2 - size_line_));
  out[1] = asio::buffer(bytes);
  out[2] = asio::buffer(std::string_view("\r\n"));
  return 3;
}

Awaitable<void> Http1Connection::stream_body(std::unique_ptr<BodyStream> stream, BodyMode mode,
                                             std::optional<std::uint64_t> length,
                                             std::uint64_t sent, std::optional<BodyChunk> pending) {
  streaming_ = true;
  // The answer is complete only when the stream says so; every other way out
  // leaves it broken.
  bool complete = false;
  for (;;) {
    if (peer_gone_) break;
    BodyChunk item;
    if (pending) {
      item = *pending;
      pending.reset();
    } else if (auto at_hand = stream->ready()) {
      item = *at_hand;
    } else {
      item = co_await stream->next();
    }
    if (item.kind == BodyChunk::Kind::end) {
      // Whatever the body held is released before the last bytes go out.
      stream.reset();
      if (mode == BodyMode::length && sent != *length) break;
      if (mode == BodyMode::chunked) {
        const asio::const_buffer last = asio::buffer(std::string_view("0\r\n\r\n"));
        if (!co_await write(std::span(&last, 1))) break;
      }
      complete = true;
      break;
    }
    if (item.kind != BodyChunk::Kind::data) break;
    // An empty chunk would read as the end of a chunked body.
    if (item.bytes.empty()) continue;
    if (mode == BodyMode::length && item.bytes.size() > *length - sent) break;
    std::array<asio::const_buffer, 3> piece;
    const std::size_t count = frame_piece(mode, item.bytes, piece);
    if (!co_await write(std::span(piece.data(), count))) break;
    sent += item.bytes.size();
  }
  stream.reset();
  streaming_ = false;
  if (!complete) {
    reuse_ = false;
    // A body delimited by the close must end in a reset, or its client
    // could not tell a broken answer from a complete one.
    abort_ = mode == BodyMode::until_close;
  }
}

Awaitable<bool> Http1Connection::write(std::span<const asio::const_buffer> buffers) {
  // Most pieces fit the socket's send buffer: written at once (the socket
  // does not block), without a round through the event loop. What does not
  // fit goes out asynchronously, under the write deadline.
  error_code ec;
  std::size_t written = socket_.write_some(buffers, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  if (ec) written = 0;
  std::array<asio::const_buffer, 4> rest;  // no caller writes more than four pieces at once
  const std::size_t count = unwritten(buffers, written, rest);
  if (count == 0) co_return true;
  expires_after(options_.io_timeout);
  co_return !co_await send_all(std::span(rest.data(), count));
}

Awaitable<void> Http1Connection::answer_head_error(std::uint16_t status) {
  Headers none;
  write_head(head_, status, none, 0, false, false, 11);
  const asio::const_buffer head = asio::buffer(head_);
  co_await write(std::span(&head, 1));
  co_await close(true);
}

Awaitable<void> Http1Connection::close(bool linger) {
  auto& socket = socket_;
  error_code ec;
  if (abort_) {
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
    co_return;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (linger && !ec) {
    buffer_.clear();
    std::size_t total = 0;
    expires_after(options_.linger_timeout);
    while (total < kLingerByteLimit) {
      auto [rec, n] = co_await receive(buffer_.prepare(kReadSize));
      if (rec) break;
      total += n;
    }
  }
  socket.close(ec);
}

void Http1Connection::expires_after(std::chrono::milliseconds limit) {
  deadline_ = std::chrono::steady_clock::now() + limit;
  if (!deadline_armed_ || deadline_ < deadline_timer_.expiry()) arm_deadline(deadline_);
}

void Http1Connection::arm_deadline(std::chrono::steady_clock::time_point at) {
  deadline_armed_ = true;
  deadline_timer_.expires_at(at);  // a wait still pending completes as cancelled
  deadline_timer_.async_wait(
      [self = shared_from_this(), generation = ++deadline_generation_](error_code ec) {
        if (!ec) self->on_deadline(generation);
      });
}

void Http1Connection::on_deadline(std::uint64_t generation) {
  if (generation != deadline_generation_) return;  // the timer was moved since
  deadline_armed_ = false;
  if (std::chrono::steady_clock::now() < deadline_) {
    arm_deadline(deadline_);
    return;
  }
  if (!waiting_) return;  // the next read or write finds the deadline passed
  // A client that does not keep up loses the connection, as it would with
  // Beast's own stream timeouts: what waits on it ends, and nothing more is
  // written to it.
  timed_out_ = true;
  error_code ec;
  socket_.close(ec);
}

std::optional<error_code> Http1Connection::deadline_passed() {
  if (std::chrono::steady_clock::now() >= deadline_) {
    error_code ec;
    socket_.close(ec);
    return beast::error::timeout;
  }
  if (!deadline_armed_) arm_deadline(deadline_);
  return std::nullopt;
}

error_code Http1Connection::timed_out(error_code ec) {
  if (std::exchange(timed_out_, false) && ec == asio::error::operation_aborted) {
    return beast::error::timeout;
  }
  return ec;
}

Awaitable<std::tuple<error_code, std::size_t>> Http1Connection::receive(asio::mutable_buffer into) {
  if (auto passed = deadline_passed()) co_return std::tuple{*passed, std::size_t{0}};
  waiting_ = true;
  auto [ec, n] = co_await socket_.async_read_some(into, use_tuple);
  waiting_ = false;
  co_return std::tuple{timed_out(ec), n};
}

Awaitable<error_code> Http1Connection::send_all(std::span<const asio::const_buffer> buffers) {
  if (auto passed = deadline_passed()) co_return *passed;
  waiting_ = true;
  auto [ec, n] = co_await asio::async_write(socket_, buffers, use_tuple);
  waiting_ = false;
  co_return timed_out(ec);
}

std::shared_ptr<Http1Connection> make_http1_connection(tcp::socket socket,
                                                       std::shared_ptr<const ServerShared> shared) {
  return std::make_shared<Http1Connection>(std::move(socket), std::move(shared));
}

asio::any_io_executor connection_executor(Http1Connection& connection) {
  return connection.executor();
}

Awaitable<void> run_connection(std::shared_ptr<Http1Connection> connection) {
  co_await connection->run();
}

void begin_close(Http1Connection& connection) {
  connection.begin_close();
}

}  // namespace vlq::http::detail
