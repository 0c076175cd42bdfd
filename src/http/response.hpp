#pragma once
// Response: what a handler answers, for any protocol version: a status,
// header fields and a body. The body is empty, bytes owned by the response,
// bytes in wiping storage, constant bytes of the program, or a stream.
//
// The server decides the framing: it removes any content-length,
// transfer-encoding and connection-level fields the handler set and writes
// its own, except that a valid content-length of a streamed body is kept as
// the length of that body. No body is sent for HEAD requests or for 1xx,
// 204 and 304 answers; a stream is then dropped without being read.

#include "base/secret_string.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vlq::http {

// One item of a streamed body.
struct BodyChunk {
  enum class Kind : std::uint8_t {
    data,   // bytes of the body
    end,    // the body is complete
    error,  // the body broke off: the server ends the answer as broken
  };
  Kind kind = Kind::end;
  // For data: valid until the next call of next() or the stream's end.
  std::string_view bytes;

  static BodyChunk data(std::string_view bytes) noexcept { return {Kind::data, bytes}; }
  static BodyChunk finished() noexcept { return {Kind::end, {}}; }
  static BodyChunk failure() noexcept { return {Kind::error, {}}; }
};

// A body that yields its bytes as they come, pulled by the server with
// back-pressure: next() is called again only after the previous chunk has
// been handed to the network, and never after end or error.
//
// Whatever the stream owns (an upstream transfer, a gateway permit) lives
// exactly as long as the stream: the server destroys it as soon as it has
// yielded end or error, when the answer needs no body, when the client goes
// away and when the server stops. A stream that wants to let go of a
// resource sooner (at its end, before the last bytes are written) does so
// itself before yielding end.
//
// next() runs on the connection's executor. When the client goes away
// while next() is pending, the coroutine's cancellation slot receives a
// terminal cancellation; next() must then complete promptly (with any item
// or an exception), because the stream is destroyed right after.
class BodyStream {
 public:
  virtual ~BodyStream() = default;

  // The exact length of the whole body, when the stream knows it.
  virtual std::optional<std::uint64_t> exact_length() const noexcept { return std::nullopt; }
  virtual Awaitable<BodyChunk> next() = 0;
  // The next item when it is at hand without waiting, else nothing (and
  // next() is then called for it). What it yields counts as a call of
  // next(). The server asks before it writes an answer's head, so that a
  // first piece already at hand leaves in the same write as the head.
  virtual std::optional<BodyChunk> ready() { return std::nullopt; }
};

class ResponseBody {
 public:
  ResponseBody() noexcept = default;
  static ResponseBody bytes(std::string bytes) { return ResponseBody(std::move(bytes)); }
  static ResponseBody secret(SecretString bytes) { return ResponseBody(std::move(bytes)); }
  // Bytes of static storage (constant data of the program): never copied.
  static ResponseBody constant(std::string_view bytes) { return ResponseBody(Constant{bytes}); }
  static ResponseBody stream(std::unique_ptr<BodyStream> stream) {
    return ResponseBody(std::move(stream));
  }

  bool is_stream() const noexcept {
    return std::holds_alternative<std::unique_ptr<BodyStream>>(v_);
  }
  // The bytes of a body that is not a stream (empty for an empty body).
  std::string_view fixed_bytes() const noexcept;
  BodyStream* stream_ptr() const noexcept;
  std::unique_ptr<BodyStream> take_stream() noexcept;

 private:
  struct Constant {
    std::string_view bytes;
  };
  template <class T>
  explicit ResponseBody(T&& v) : v_(std::forward<T>(v)) {}

  std::variant<std::monostate, std::string, SecretString, Constant, std::unique_ptr<BodyStream>> v_;
};

struct Response {
  std::uint16_t status = 200;
  Headers headers;
  ResponseBody body;

  // An answer with this status, no header and no body.
  static Response empty(std::uint16_t status) {
    Response r;
    r.status = status;
    return r;
  }
};

}  // namespace vlq::http
