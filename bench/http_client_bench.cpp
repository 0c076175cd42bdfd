// The HTTP client against an in-process loopback server: one small
// exchange at a time on runtimes of 1, 2 and 4 workers, 32 at once, a 1 MiB
// request body and a 1 MiB response body, and what a new TLS connection
// costs the client. Two baselines frame the figures:
// the same exchanges over one raw keep-alive socket (what the loopback and
// the server cost by themselves) and an empty coroutine handed to the
// runtime and awaited from the benchmark's thread (what that hand-off
// costs). The client's own share of an exchange is roughly
// SmallExchange - RawSmallExchange - HarnessOnly.

#include "http/client/client.hpp"

#include "support/fake_upstream.hpp"
#include "support/untrusted_tls_server.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <time.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vlq::Task;
using vlq::http::ClientChunk;
using vlq::http::ClientRequest;
using vlq::http::ClientRequestBody;
using vlq::http::HttpClient;
using vlq::test::FakeUpstream;
using vlq::test::RecordedRequest;
using vlq::test::Script;
using vlq::test::Step;

constexpr std::size_t kMiB = 1024 * 1024;

Script answer(const RecordedRequest& r) {
  if (r.target == "/download") {
    return Script{
        Step::write(vlq::test::response_head(200, {{"Content-Length", std::to_string(kMiB)}})),
        Step::pattern(kMiB)};
  }
  return vlq::test::fixed_answer(200, R"({"id":"x","choices":[]})",
                                 {{"Content-Type", "application/json"}});
}

// The server, a client on a runtime of `threads` workers, and a way to run
// coroutines on it from the benchmark's thread.
struct Setup {
  explicit Setup(int threads) : server(answer, options()) {
    for (int i = 0; i < threads; ++i) workers.emplace_back([this] { io.run(); });
    auto created = HttpClient::create(io.get_executor());
    if (!created) std::abort();
    client.emplace(std::move(*created));
  }
  ~Setup() {
    client.reset();
    work.reset();
    io.stop();
    for (auto& w : workers) w.join();
  }
  static FakeUpstream::Options options() {
    FakeUpstream::Options o;
    o.keep_requests = false;
    return o;
  }

  FakeUpstream server;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> workers;
  std::optional<HttpClient> client;
};

Task<std::size_t> exchange(HttpClient& client, ClientRequest request) {
  auto sent = co_await client.send(std::move(request));
  if (!sent) std::abort();
  std::size_t bytes = 0;
  for (;;) {
    ClientChunk c = co_await sent->next();
    if (c.kind == ClientChunk::Kind::error) std::abort();
    if (c.kind == ClientChunk::Kind::end) co_return bytes;
    bytes += c.bytes.size();
  }
}

ClientRequest request(const Setup& s, std::string method, std::string target,
                      std::string body = {}) {
  ClientRequest r;
  r.method = std::move(method);
  r.url = s.server.url(target);
  r.headers.push_back({"content-type", vlq::SecretString("application/json"), false});
  r.body = ClientRequestBody::bytes(std::move(body));
  r.total_limit = 30s;
  return r;
}

void run_batch(benchmark::State& state, int threads, int concurrency, const std::string& method,
               const std::string& target, const std::string& body) {
  Setup s(threads);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::vector<std::future<std::size_t>> pending;
    for (int i = 0; i < concurrency; ++i) {
      pending.push_back(asio::co_spawn(s.io, exchange(*s.client, request(s, method, target, body)),
                                       asio::use_future));
    }
    for (auto& p : pending) bytes += p.get() + body.size();
  }
  state.SetItemsProcessed(state.iterations() * concurrency);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_SmallExchange(benchmark::State& state) {
  run_batch(state, static_cast<int>(state.range(0)), 1, "POST", "/v1/chat/completions",
            R"({"model":"m","messages":[]})");
}
void BM_SmallExchange32AtOnce(benchmark::State& state) {
  run_batch(state, 4, 32, "POST", "/v1/chat/completions", R"({"model":"m","messages":[]})");
}
void BM_RequestBody1MiB(benchmark::State& state) {
  run_batch(state, 2, 1, "POST", "/v1/chat/completions", std::string(kMiB, 'x'));
}
void BM_ResponseBody1MiB(benchmark::State& state) {
  run_batch(state, static_cast<int>(state.range(0)), 1, "GET", "/download", {});
}

// The same exchanges over one raw keep-alive socket, without the client:
// what the loopback and the server cost by themselves.
void raw_batch(benchmark::State& state, const std::string& method, const std::string& target,
               const std::string& body) {
  FakeUpstream server(answer, Setup::options());
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  socket.set_option(asio::ip::tcp::no_delay(true));
  const std::string head = method + " " + target +
                           " HTTP/1.1\r\nHost: x\r\ncontent-type: application/json\r\n" +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::string buffer;
  std::size_t bytes = 0;
  for (auto _ : state) {
    asio::write(socket, std::array{asio::buffer(head), asio::buffer(body)});
    const std::size_t head_size =
        asio::read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n");
    const auto at = buffer.find("Content-Length: ");
    const std::size_t length = std::stoul(buffer.substr(at + 16));
    if (buffer.size() < head_size + length) {
      asio::read(socket, asio::dynamic_buffer(buffer),
                 asio::transfer_exactly(head_size + length - buffer.size()));
    }
    buffer.erase(0, head_size + length);
    bytes += length + body.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_RawSmallExchange(benchmark::State& state) {
  raw_batch(state, "POST", "/v1/chat/completions", R"({"model":"m","messages":[]})");
}
void BM_RawResponseBody1MiB(benchmark::State& state) {
  raw_batch(state, "GET", "/download", {});
}

Task<std::size_t> nothing() {
  co_return 0;
}

void BM_HarnessOnly(benchmark::State& state) {
  Setup s(static_cast<int>(state.range(0)));
  for (auto _ : state) asio::co_spawn(s.io, nothing(), asio::use_future).get();
}
Task<bool> refused_by_tls(HttpClient& client, std::string url) {
  ClientRequest r;
  r.method = "GET";
  r.url = std::move(url);
  r.total_limit = 30s;
  auto answer = co_await client.send(std::move(r));
  co_return !answer && answer.error().kind == vlq::http::ClientFailureKind::tls_failed;
}

// A new TLS connection: each exchange goes to a TLS server on loopback
// whose root no built-in list holds, so the handshake runs up to the check
// of the server's chain and is refused there, and the next one needs a new
// connection again. Counted: the CPU time of the client's one event-loop
// thread per connection (cpu_ms), where the handshake, the TLS context and
// its roots cost; the server's own share is not in it.
void BM_NewTlsConnection(benchmark::State& state) {
  vlq::test::UntrustedTlsServer server;
  Setup s(1);
  clockid_t worker_clock{};
  if (pthread_getcpuclockid(s.workers.front().native_handle(), &worker_clock) != 0) std::abort();
  auto cpu_seconds = [&] {
    timespec t{};
    clock_gettime(worker_clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  auto refused = [&] {
    if (!asio::co_spawn(s.io, refused_by_tls(*s.client, url), asio::use_future).get()) {
      std::abort();
    }
  };
  refused();  // whatever is made once per process is made here
  const double before = cpu_seconds();
  for (auto _ : state) refused();
  const double used = cpu_seconds() - before;
  state.counters["cpu_ms"] = used * 1e3 / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_HarnessOnly)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSmallExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawResponseBody1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallExchange)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallExchange32AtOnce)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequestBody1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResponseBody1MiB)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewTlsConnection)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
