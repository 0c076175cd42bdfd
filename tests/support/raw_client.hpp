#pragma once
// RawClient: a blocking TCP client for tests that speak HTTP/1.1 byte by
// byte to a server on 127.0.0.1. Every receive has a timeout, so a test
// that waits for something that never comes fails instead of hanging.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlq::test {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::vector<std::string> chunks;  // the data of each chunk of a chunked body

  // The first value of `name` (case-insensitive), if present.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

class RawClient {
 public:
  explicit RawClient(std::uint16_t port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False when the connection was refused.
  bool connected() const { return fd_ >= 0; }
  // False when the bytes could not all be sent.
  bool send(std::string_view bytes);

  // Reads one response: the head, then the body by its framing (none for a
  // HEAD request, 1xx, 204 and 304; content-length; chunked; else up to the
  // close). Nothing when the connection ends or the timeout passes first.
  std::optional<RawResponse> read_response(bool head_request = false);
  // The head alone (status and headers), leaving the body to read_chunk.
  std::optional<RawResponse> read_head();
  // The next chunk of a chunked body: its data, "" for the last chunk, or
  // nothing when the connection ends first.
  std::optional<std::string> read_chunk();
  // Exactly n bytes, or nothing.
  std::optional<std::string> read_exact(std::size_t n);

  // True when the server closes the connection (an end of stream or a
  // reset) within the timeout, with nothing else to read first.
  bool closed_by_server();
  // Everything until the server closes, or nothing on timeout.
  std::optional<std::string> read_until_close();
  // What arrives within `wait`, without waiting for more.
  std::string read_available(std::chrono::milliseconds wait);
  // True when something (bytes or the server's close) is there to read
  // within `wait`; nothing is read.
  bool readable(std::chrono::milliseconds wait);

  // Closes cleanly (FIN).
  void close();
  // Closes with a reset (RST).
  void reset();

 private:
  bool fill();  // reads more into buffer_; false on end, error or timeout
  std::optional<std::string> read_line();

  int fd_ = -1;
  std::string buffer_;
};

// "GET /x HTTP/1.1\r\nHost: 127.0.0.1:<port>\r\n" + extra + "\r\n"
std::string simple_request(std::string_view method, std::string_view target, std::uint16_t port,
                           std::string_view extra_headers = {});

}  // namespace vlq::test
