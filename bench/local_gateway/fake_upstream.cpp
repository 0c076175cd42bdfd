// bench_fake_upstream: a fast stand-in for a local model server, for the
// local gateway benchmark (bench/local_gateway/run.sh). It serves on
// 127.0.0.1 with the project's own HTTP server:
//
//   POST /v1/chat/completions   reads the whole body (up to 16 MiB) and
//                               answers a small chat completion at once;
//                               with "stream":true in the body, an SSE answer
//                               of N events (default 200) spaced by a fixed
//                               interval (default 5 ms) instead
//   GET  /v1/models             a one-model listing
//
// A streamed request may set its own shape with the body members
// "bench_events" and "bench_interval_ms" (whole numbers). Events are due at
// start + i * interval, so that a late wake-up never shifts the ones after
// it; each carries "bench_sent_ns", the steady clock (CLOCK_MONOTONIC) at
// the moment it is handed to the server, so that a client on the same
// machine can measure each event's delivery time.
//
// Command line: --port N (0: any free port), --threads N, --events N,
// --interval-ms N. Prints "port N" once listening; stops gracefully on
// SIGINT or SIGTERM.

#include "http/server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using vlq::http::Awaitable;
using vlq::http::BodyChunk;
using vlq::http::Request;
using vlq::http::Response;
using vlq::http::ResponseBody;

constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;

constexpr std::string_view kCompletion =
    R"({"id":"chatcmpl-bench","object":"chat.completion","created":0,"model":"bench-model",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":8,"completion_tokens":1,"total_tokens":9}})";

constexpr std::string_view kModels =
    R"({"object":"list","data":[{"id":"bench-model","object":"model","created":0,"owned_by":"bench"}]})";

struct StreamShape {
  int events = 200;
  std::chrono::milliseconds interval{5};
};

// The text after `"name"`, a colon and blanks, or nothing when the body has
// no such member. Good enough for the bodies the benchmark sends.
std::optional<std::string_view> member_value(std::string_view body, std::string_view name) {
  std::string quoted;
  quoted.reserve(name.size() + 2);
  quoted += '"';
  quoted += name;
  quoted += '"';
  const auto at = body.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = body.substr(at + quoted.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == ':')) rest.remove_prefix(1);
  return rest;
}

std::optional<int> member_number(std::string_view body, std::string_view name) {
  auto value = member_value(body, name);
  if (!value) return std::nullopt;
  int n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || n < 0) return std::nullopt;
  return n;
}

bool wants_stream(std::string_view body) {
  auto value = member_value(body, "stream");
  return value && value->starts_with("true");
}

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The SSE answer: `events` events due at start + i * interval; the last is
// "data: [DONE]".
class EventStream final : public vlq::http::BodyStream {
 public:
  explicit EventStream(StreamShape shape)
      : shape_(shape), start_(std::chrono::steady_clock::now()) {}

  Awaitable<BodyChunk> next() override {
    if (index_ >= shape_.events) co_return BodyChunk::finished();
    const auto due = start_ + index_ * shape_.interval;
    if (due > std::chrono::steady_clock::now()) {
      if (!timer_) {
        auto executor = co_await asio::this_coro::executor;
        timer_.emplace(executor);
      }
      timer_->expires_at(due);
      co_await timer_->async_wait(asio::use_awaitable);
    }
    current_.clear();
    if (index_ + 1 == shape_.events) {
      current_ = "data: [DONE]\n\n";
    } else {
      current_ += R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":0,)";
      current_ += R"("model":"bench-model","choices":[{"index":0,"delta":{"content":"token )";
      current_ += std::to_string(index_);
      current_ += R"("},"finish_reason":null}],"bench_sent_ns":)";
      current_ += std::to_string(monotonic_ns());
      current_ += "}\n\n";
    }
    ++index_;
    co_return BodyChunk::data(current_);
  }

 private:
  StreamShape shape_;
  std::chrono::steady_clock::time_point start_;
  std::optional<asio::steady_timer> timer_;
  int index_ = 0;
  std::string current_;
};

Response json(std::string_view constant_body) {
  Response r;
  r.headers.add("content-type", "application/json");
  r.body = ResponseBody::constant(constant_body);
  return r;
}

Awaitable<Response> serve(Request& request, StreamShape defaults) {
  if (request.path() == "/v1/chat/completions" && request.method() == "POST") {
    std::string body;
    auto read = co_await vlq::http::read_body(request.body(), body, kBodyLimit);
    if (!read) co_return Response::empty(413);
    if (!wants_stream(body)) co_return json(kCompletion);
    StreamShape shape = defaults;
    if (auto n = member_number(body, "bench_events")) shape.events = *n;
    if (auto ms = member_number(body, "bench_interval_ms"))
      shape.interval = std::chrono::milliseconds(*ms);
    Response r;
    r.headers.add("content-type", "text/event-stream");
    r.headers.add("cache-control", "no-cache");
    r.body = ResponseBody::stream(std::make_unique<EventStream>(shape));
    co_return r;
  }
  if (request.path() == "/v1/models" && request.method() == "GET") co_return json(kModels);
  co_return Response::empty(404);
}

int number_argument(const char* text, const char* name) {
  int n = 0;
  const std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n < 0) {
    std::fprintf(stderr, "bench_fake_upstream: %s needs a whole number\n", name);
    std::exit(2);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  int port = 0;
  int threads = 2;
  StreamShape defaults;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (i + 1 >= argc) {
      std::fprintf(
          stderr,
          "usage: bench_fake_upstream [--port N] [--threads N] [--events N] [--interval-ms N]\n");
      return 2;
    }
    const char* value = argv[++i];
    if (arg == "--port") {
      port = number_argument(value, "--port");
    } else if (arg == "--threads") {
      threads = std::max(1, number_argument(value, "--threads"));
    } else if (arg == "--events") {
      defaults.events = number_argument(value, "--events");
    } else if (arg == "--interval-ms") {
      defaults.interval = std::chrono::milliseconds(number_argument(value, "--interval-ms"));
    } else {
      std::fprintf(stderr, "bench_fake_upstream: unknown option %s\n", argv[i - 1]);
      return 2;
    }
  }

  asio::io_context io(threads);
  asio::ip::tcp::acceptor acceptor(io);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(),
                                         static_cast<std::uint16_t>(port));
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);

  const vlq::http::Handler handler = [defaults](Request& request) {
    return serve(request, defaults);
  };
  vlq::http::Server server(std::move(acceptor), handler);
  std::printf("port %u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&server](const boost::system::error_code& ec, int) {
    if (!ec) server.shutdown();
  });
  std::exception_ptr failure;
  asio::co_spawn(io, server.run(), [&](std::exception_ptr error) {
    failure = error;
    signals.cancel();
    io.stop();
  });

  std::vector<std::thread> workers;
  for (int i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
  if (failure) {
    std::fprintf(stderr, "bench_fake_upstream: the server failed\n");
    return 1;
  }
  return 0;
}
