/*
 * Speaks HTTP/1.1 over one blocking loopback socket whose receive and send timeouts come from the
 * constructor. fill appends received bytes to buffer_, and read_line, read_exact and read_chunk
 * consume from its front, so bytes arriving beyond one message stay for the next call.
 * read_response is read_head followed by body framing; read_until_close and read_available hand
 * over and empty the whole buffer. A failed connect leaves fd_ at -1, which fill, closed_by_server
 * and close check.
 */
#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace vlq::test {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // ASCII-only lowering: adding 32 maps 'A'..'Z' to 'a'..'z' and leaves every other byte as is.
    auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // Headers are searched in the order received, so a repeated header gives its first value.
    if (iequal(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t RawResponse::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) n += iequal(k, name) ? 1 : 0;
  return n;
}

RawClient::RawClient(std::uint16_t port, std::chrono::milliseconds timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  timeval tv{};
  // The timeout is split for timeval: 2500 ms gives tv_sec 2 and tv_usec 500000.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // TCP_NODELAY sends small writes at once, so a request split across send calls is not held back.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection closes the socket and leaves fd_ -1, which connected() reports.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  close();
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes sending to a closed peer return an error instead of raising SIGPIPE in
    // the test process; partial sends loop until every byte is out.
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawClient::fill() {
  if (fd_ < 0) return false;
  char chunk[16 * 1024];
  // recv returns 0 on the server's close and a negative value on error or when the receive timeout
  // passes; both end filling.
  const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> RawClient::read_line() {
  for (;;) {
    // Only CRLF ends a line; a bare LF stays part of it.
    const auto end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return line;
    }
    if (!fill()) return std::nullopt;
  }
}

std::optional<std::string> RawClient::read_exact(std::size_t n) {
  while (buffer_.size() < n) {
    if (!fill()) return std::nullopt;
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

std::optional<RawResponse> RawClient::read_head() {
  auto status_line = read_line();
  if (!status_line || status_line->size() < 12) return std::nullopt;
  RawResponse response;
  // The status is characters 9 to 11 of the status line: "HTTP/1.1 200 OK" gives 200; shorter
  // lines were rejected above.
  std::from_chars(status_line->data() + 9, status_line->data() + 12, response.status);
  for (;;) {
    auto line = read_line();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    const auto colon = line->find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string value = line->substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.emplace_back(line->substr(0, colon), value);
  }
  return response;
}

std::optional<std::string> RawClient::read_chunk() {
  auto size_line = read_line();
  if (!size_line) return std::nullopt;
  std::size_t size = 0;
  // The size is hex and parsing stops at the first non-hex character, so "1a;x" gives 26; an
  // unparsable line leaves 0 and is taken as the last chunk.
  std::from_chars(size_line->data(), size_line->data() + size_line->size(), size, 16);
  if (size == 0) {
    auto trailer_end = read_line();  // no trailers are expected
    if (!trailer_end) return std::nullopt;
    return std::string();
  }
  auto data = read_exact(size);
  // The CRLF after the chunk data is read and discarded.
  if (!data || !read_line()) return std::nullopt;
  return data;
}

std::optional<RawResponse> RawClient::read_response(bool head_request) {
  auto response = read_head();
  if (!response) return std::nullopt;
  const int s = response->status;
  if (head_request || s < 200 || s == 204 || s == 304) return response;
  // Content-Length is checked first, so it wins when both it and chunked encoding are present.
  if (auto length = response->header("content-length")) {
    std::size_t n = 0;
    std::from_chars(length->data(), length->data() + length->size(), n);
    auto body = read_exact(n);
    if (!body) return std::nullopt;
    response->body = std::move(*body);
    return response;
  }
  if (auto te = response->header("transfer-encoding"); te && iequal(*te, "chunked")) {
    for (;;) {
      auto chunk = read_chunk();
      if (!chunk) return std::nullopt;
      if (chunk->empty()) break;
      response->body += *chunk;
      response->chunks.push_back(std::move(*chunk));
    }
    return response;
  }
  auto rest = read_until_close();
  if (!rest) return std::nullopt;
  response->body = std::move(*rest);
  return response;
}

// Buffered bytes mean the server has not closed yet, and a closed socket counts as closed. One
// byte is read, waiting up to the timeout; a byte received goes back into buffer_ so nothing is
// lost, and a timeout returns false.
bool RawClient::closed_by_server() {
  if (!buffer_.empty() || fd_ < 0) return fd_ < 0;
  char byte;
  const auto n = ::recv(fd_, &byte, 1, 0);
  if (n == 0) return true;
  if (n < 0) return errno == ECONNRESET || errno == EPIPE;
  buffer_.push_back(byte);
  return false;
}

// Earlier buffered bytes are returned too; a reset counts as a close, while a timeout or other
// error returns nothing and keeps what was buffered.
std::optional<std::string> RawClient::read_until_close() {
  for (;;) {
    char chunk[16 * 1024];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == ECONNRESET) break;
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  std::string out = std::move(buffer_);
  buffer_.clear();
  return out;
}

std::string RawClient::read_available(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The wait left is recomputed each round, so the whole call lasts about `wait` at most however
    // many pieces arrive.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    if (!fill()) break;
  }
  std::string out = std::move(buffer_);
  buffer_.clear();
  return out;
}

bool RawClient::readable(std::chrono::milliseconds wait) {
  // Bytes already buffered count as readable without polling the socket.
  if (!buffer_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawClient::reset() {
  if (fd_ < 0) return;
  // Lingering on with zero time makes close send a reset and discard unsent data instead of a FIN.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

std::string simple_request(std::string_view method, std::string_view target, std::uint16_t port,
                           std::string_view extra_headers) {
  std::string out(method);
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\nHost: 127.0.0.1:";
  out += std::to_string(port);
  out += "\r\n";
  // Each extra header must end with CRLF; the final CRLF ends the head.
  out += extra_headers;
  out += "\r\n";
  return out;
}

}  // namespace vlq::test
