#pragma once
// ResponseReader: an HTTP/1.x response taken from the bytes a connection
// receives, for the client's own road. Internal to src/http; pure, no I/O.
//
// The head is taken line by line as libcurl hands lines over (a line ends
// at LF, a CR before it is dropped) and goes through the same HeadBuilder,
// so both roads give the same fields: 1xx interim heads (101 aside) are
// skipped, folded lines joined, control bytes inside values made spaces.
// The status line must be "HTTP/1." and a digit, a space and three digits.
//
// The body is framed as RFC 9112 says for a response: none for HEAD, 1xx,
// 204 and 304; chunked when the last transfer coding is chunked (chunk
// extensions and trailers are read over and dropped); else until the
// connection closes when there is a transfer coding; else by Content-Length
// (every value the same number); else until the connection closes. After a
// head with a transfer coding and a Content-Length, or an HTTP/1.0 head
// with a transfer coding, the connection is not reused.
//
// Each step is given every byte received and not yet used, and says how
// many it used; the caller keeps the rest for the next step.

#include "http/client/client_head.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace vlq::http::detail {

class ResponseReader {
 public:
  explicit ResponseReader(bool head_request) : head_request_(head_request) {}

  struct HeadStep {
    enum class Kind : std::uint8_t {
      need_more,  // the head is not complete yet
      done,       // the final head is read: take_head()
      too_large,  // more than kHeadLimit bytes of head
      invalid,    // not an HTTP/1.x response head
    };
    Kind kind = Kind::need_more;
    std::size_t used = 0;
  };
  HeadStep read_head(std::string_view bytes);
  ResponseHead take_head() { return std::move(head_); }

  struct BodyStep {
    enum class Kind : std::uint8_t {
      data,       // `data` (never empty) is the next piece of the body
      need_more,  // every byte given was used; the body goes on
      end,        // the body is complete
      invalid,    // broken chunked framing
    };
    Kind kind = Kind::need_more;
    std::size_t used = 0;   // framing read over, and the data
    std::string_view data;  // inside the bytes given
  };
  // After the final head.
  BodyStep read_body(std::string_view bytes);
  // The connection ended while the body was being read: true when that
  // completes it (a body delimited by the close).
  bool end_at_close() const noexcept { return framing_ == Framing::until_close; }

  // After the end of the body: whether the connection may carry another
  // request (HTTP/1.1 without "close", HTTP/1.0 with "keep-alive", and a
  // body not delimited by the close, nor a transfer coding beside a
  // content-length or in an HTTP/1.0 head).
  bool reusable() const noexcept { return keep_alive_ && framing_ != Framing::until_close; }

 private:
  enum class Framing : std::uint8_t { none, length, chunked, until_close };
  enum class Chunk : std::uint8_t { size_line, data, data_end, trailers, done };

  bool frame_body();
  BodyStep read_chunked(std::string_view bytes);

  const bool head_request_;
  HeadBuilder builder_;
  ResponseHead head_;
  bool status_line_next_ = true;
  std::uint16_t status_ = 0;
  int minor_version_ = 1;
  std::size_t head_bytes_ = 0;

  Framing framing_ = Framing::none;
  bool keep_alive_ = false;
  std::uint64_t remaining_ = 0;  // of the body, or of the current chunk
  Chunk chunk_ = Chunk::size_line;
  std::size_t framing_bytes_ = 0;  // of the current chunk-size line or trailer section
};

}  // namespace vlq::http::detail
