#pragma once
// Request: one HTTP request as a handler sees it, whatever the protocol
// version that carried it: the method, the request target exactly as
// received, the headers and a body that is read only when the handler asks
// for it.
//
// The server owns the request and keeps it alive until the answer has been
// written; handlers borrow it. Its body may be read only while the handler
// runs (before it returns its response), on the connection's executor.

#include "base/result.hpp"
#include "http/headers.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vlq {
class SecretString;
}

namespace vlq::http {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

// The body limit a request has until a layer sets another: 2 MiB.
inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

// Why a request body could not be read.
struct BodyError {
  enum class Kind : std::uint8_t {
    too_large,  // more bytes than the reader's limit
    failed,     // the connection ended, timed out or broke the framing
  };
  Kind kind = Kind::failed;
  std::string message;  // a short description; never quotes the body
};

[[noreturn]] void throw_exception_from_error(const BodyError& error,
                                             const boost::source_location& loc);

// The body of one request, read on demand.
class RequestBody {
 public:
  virtual ~RequestBody() = default;

  // The length the client announced, if it announced one.
  virtual std::optional<std::uint64_t> declared_length() const noexcept = 0;
  // True once every byte has been read, or when there was no body.
  virtual bool finished() const noexcept = 0;
  // Reads the next bytes into `into` (not empty): at least one byte, or 0 at
  // the end of the body. An HTTP/1.1 client that waits for `100 Continue`
  // gets it on the first call, so a body nobody reads is never invited. A
  // failure is final: later calls fail the same way.
  virtual Awaitable<Result<std::size_t, BodyError>> read_some(std::span<char> into) = 0;
};

// Reads the whole body into `out`, replacing its content, when it is at most
// `limit` bytes. A larger body is refused as too_large: before anything is
// read when its announced length already says so, else as soon as the limit
// is passed. The rest of a refused body stays unread; the server then closes
// the connection after the answer.
Awaitable<Result<void, BodyError>> read_body(RequestBody& body, std::string& out,
                                             std::size_t limit);
Awaitable<Result<void, BodyError>> read_body(RequestBody& body, SecretString& out,
                                             std::size_t limit);

// One captured segment of the matched route pattern, still percent-encoded.
struct PathCapture {
  std::string_view name;  // the pattern's parameter name
  std::string_view raw;   // the bytes of the request path
};

class Request {
 public:
  // `version` is 10 or 11 for HTTP/1.x (20 is kept for HTTP/2).
  Request(std::string method, std::string target, int version, Headers headers, RequestBody& body);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The method token exactly as sent (methods are case-sensitive).
  std::string_view method() const noexcept { return method_; }
  bool is_head() const noexcept { return method_ == "HEAD"; }
  // The request target exactly as received.
  std::string_view target() const noexcept { return target_; }
  // The path of the target before percent-decoding: the part before "?" of
  // an origin-form target, or the path of an absolute-form one (empty for
  // the other forms).
  std::string_view path() const noexcept { return path_; }
  // The text after the first "?", still encoded; present also when empty.
  std::optional<std::string_view> query() const noexcept;
  int version() const noexcept { return version_; }
  const Headers& headers() const noexcept { return headers_; }
  RequestBody& body() noexcept { return *body_; }

  // The most bytes a body reader that honours the route's limit reads.
  std::size_t body_limit() const noexcept { return body_limit_; }
  void set_body_limit(std::size_t limit) noexcept { body_limit_ = limit; }

  // Captures of the route that matched, in pattern order (set by a router).
  const std::vector<PathCapture>& captures() const noexcept { return captures_; }
  void set_captures(std::vector<PathCapture> captures) { captures_ = std::move(captures); }

  // When set (by the router, before the handler starts), a client that goes
  // away while the handler runs cancels the handler: the wait it is in gets
  // a terminal cancellation (it ends with operation_aborted, and later waits
  // throw) and no answer is sent. When not set, the handler runs to its end
  // whatever the client does, so that its work is never cut in half.
  bool cancel_on_disconnect() const noexcept { return cancel_on_disconnect_; }
  void set_cancel_on_disconnect(bool value) noexcept { cancel_on_disconnect_ = value; }

 private:
  std::string method_;
  std::string target_;
  std::string_view path_;
  std::size_t query_start_ = std::string::npos;  // index after "?", npos when none
  int version_;
  Headers headers_;
  RequestBody* body_;
  std::size_t body_limit_ = kDefaultBodyLimit;
  std::vector<PathCapture> captures_;
  bool cancel_on_disconnect_ = false;
};

}  // namespace vlq::http
