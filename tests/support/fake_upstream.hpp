#pragma once
// FakeUpstream: a scripted HTTP/1.1 server on a loopback port for client
// tests. It runs on a thread of its own, records every request exactly as
// it arrived (method, target, header fields with their names as sent, body)
// and answers each with a script of raw steps: bytes, pauses, a stream of
// pattern bytes, a close, a reset, or holding the connection open until the
// client closes it. Connections are kept open between requests (keep-alive)
// unless a script ends them.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vlq::test {

struct RecordedRequest {
  int connection = 0;  // 1 for the first accepted connection, and so on
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
};

struct Step {
  enum class Kind { write, sleep, pattern, close, reset, hold };
  Kind kind = Kind::write;
  std::string bytes;
  std::chrono::milliseconds delay{0};
  std::size_t count = 0;

  static Step write(std::string bytes) { return {Kind::write, std::move(bytes), {}, 0}; }
  static Step sleep(std::chrono::milliseconds d) { return {Kind::sleep, {}, d, 0}; }
  // `count` body bytes, byte i being pattern_byte(i), written as fast as the
  // client takes them.
  static Step pattern(std::size_t count) { return {Kind::pattern, {}, {}, count}; }
  static Step close() { return {Kind::close, {}, {}, 0}; }
  static Step reset() { return {Kind::reset, {}, {}, 0}; }
  // Keeps the connection open, reading nothing more, until the client closes it.
  static Step hold() { return {Kind::hold, {}, {}, 0}; }
};
using Script = std::vector<Step>;
using Responder = std::function<Script(const RecordedRequest&)>;

inline char pattern_byte(std::size_t i) {
  return static_cast<char>(i % 251);
}

// A response head: status line, the fields given, the blank line.
std::string response_head(int status,
                          const std::vector<std::pair<std::string, std::string>>& fields);
// A complete answer framed by content-length.
Script fixed_answer(int status, std::string body,
                    std::vector<std::pair<std::string, std::string>> fields = {});
// One chunk of a chunked body.
std::string chunk(std::string_view data);
// An answer framed both ways: "hello world" in two chunks beside a
// Content-Length of 5 that disagrees with it, and a Content-Type of
// text/plain.
Script answer_framed_both_ways();

class FakeUpstream {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    int send_buffer = 0;        // SO_SNDBUF of accepted connections; 0 keeps the default
    bool keep_requests = true;  // false: requests are answered but not kept
  };

  explicit FakeUpstream(Responder responder) : FakeUpstream(std::move(responder), Options()) {}
  FakeUpstream(Responder responder, Options options);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // "http://<address>:<port>" followed by `target`.
  std::string url(std::string_view target) const;

  std::vector<RecordedRequest> requests() const;
  int connections() const;
  // True once `n` connections were closed by the client (end of stream or
  // reset seen), waiting at most `limit` for it.
  bool wait_for_client_closes(int n, std::chrono::milliseconds limit) const;
  int client_closes() const;
  // Pattern bytes handed to the kernel so far, over all connections.
  std::size_t pattern_bytes_written() const noexcept { return pattern_written_.load(); }

 private:
  struct Connection;
  void accept_next();
  void record(RecordedRequest request);
  void note_client_close();

  Responder responder_;
  Options options_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> pattern_written_{0};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  int connections_ = 0;
  int client_closes_ = 0;

  std::thread thread_;
};

}  // namespace vlq::test
