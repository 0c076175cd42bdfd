#include "http/client/client.hpp"

#include "base/trust_store.hpp"
#include "http/client/trust_anchors.hpp"
#include "platform/process_entry.hpp"
#include "support/fake_upstream.hpp"
#ifdef _WIN32
#include "support/internet_settings.hpp"
#include "support/trusted_root.hpp"
#endif
#include "support/process_cpu.hpp"
#include "support/temp_dir.hpp"
#include "support/untrusted_tls_server.hpp"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vlq::http {

// Failure kinds by name in test messages.
void PrintTo(ClientFailureKind kind, std::ostream* os) {
  static constexpr const char* kNames[] = {"invalid_request", "connect_failed", "tls_failed",
                                           "timed_out",       "broken",         "cancelled",
                                           "closed"};
  *os << kNames[static_cast<int>(kind)];
}

namespace {

namespace asio = boost::asio;

// As the program does: a peer that closed must not end the process when
// TLS writes to it.
const bool kProcessPrepared = (prepare_process(), true);

using namespace std::chrono_literals;
using test::FakeUpstream;
using test::RecordedRequest;
using test::Script;
using test::Step;
using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

// An io_context run by its own threads; the test thread only waits for the
// coroutines it hands over.
class Loop {
 public:
  explicit Loop(int threads = 1) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  template <class T>
  T run(Task<T> task) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the coroutine did not finish in time";
      std::abort();
    }
    return future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

ClientRequest make_request(std::string method, std::string url,
                           std::chrono::milliseconds limit = 20s) {
  ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.total_limit = limit;
  return r;
}

ClientHeader field(std::string name, std::string_view value, bool sensitive = false) {
  return ClientHeader{std::move(name), SecretString(value), sensitive};
}

struct Fetched {
  std::optional<ClientFailure> send_failure;
  std::uint16_t status = 0;
  Fields headers;  // copied: the response's own views end with it
  std::string body;
  std::vector<Clock::time_point> arrivals;  // one per data item
  std::optional<ClientFailure> body_failure;
};

// Sends the request and drains the whole body.
Task<Fetched> fetch(HttpClient& client, ClientRequest request) {
  Fetched f;
  auto sent = co_await client.send(std::move(request));
  if (!sent) {
    f.send_failure = sent.error();
    co_return f;
  }
  f.status = sent->status();
  for (const ResponseHeader& h : sent->headers()) f.headers.emplace_back(h.name, h.value);
  for (;;) {
    ClientChunk c = co_await sent->next();
    if (c.kind == ClientChunk::Kind::data) {
      EXPECT_FALSE(c.bytes.empty());
      f.body.append(c.bytes);
      f.arrivals.push_back(Clock::now());
      continue;
    }
    if (c.kind == ClientChunk::Kind::error) f.body_failure = c.failure;
    break;
  }
  co_return f;
}

Task<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A client on a loop of its own. The guarantees hold on both roads of the
// client: every test of HttpClientTest runs once with plain-http loopback
// requests on the client's own road and once on libcurl's (the fakes all
// listen on loopback).
class ClientFixture {
 protected:
  explicit ClientFixture(LoopbackRoad road) : road_(road) {}

  HttpClient& client() {
    if (!client_) {
      auto created = HttpClient::create(loop_.executor(), road_);
      EXPECT_TRUE(created.has_value());
      client_.emplace(std::move(*created));
    }
    return *client_;
  }
  Fetched fetch(ClientRequest request) {
    return loop_.run(http::fetch(client(), std::move(request)));
  }

  LoopbackRoad road_;
  Loop loop_;
  std::optional<HttpClient> client_;
};

class HttpClientTest : public ClientFixture, public ::testing::TestWithParam<LoopbackRoad> {
 protected:
  HttpClientTest() : ClientFixture(GetParam()) {}
};

std::string road_name(const ::testing::TestParamInfo<LoopbackRoad>& info) {
  return info.param == LoopbackRoad::own ? "own" : "libcurl";
}

INSTANTIATE_TEST_SUITE_P(Roads, HttpClientTest,
                         ::testing::Values(LoopbackRoad::own, LoopbackRoad::libcurl), road_name);

// Remote destinations take libcurl's road whatever the loopback road.
class HttpClientRemoteTest : public ClientFixture, public ::testing::Test {
 protected:
  HttpClientRemoteTest() : ClientFixture(LoopbackRoad::own) {}
};

Script ok_answer(const RecordedRequest&) {
  return test::fixed_answer(200, "ok");
}

// ------------------------------------------------------------ what goes out

struct SentCase {
  const char* name;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;  // given, in order
  std::string body;
  bool secret_body;
  Fields expected;  // as the server saw them, after Host
};

TEST_P(HttpClientTest, SendsExactlyTheCallersHeadersAndBody) {
  const std::string big(2 * 1024 * 1024, 'b');  // large enough for libcurl's Expect
  const std::vector<SentCase> cases = {
      {"post with json and a key",
       "POST",
       {{"content-type", "application/json"},
        {"x-api-key", "sk-secret value\twith tab"},
        {"anthropic-version", "2023-06-01"},
        {"X-Empty", ""}},
       R"({"model":"m"})",
       true,
       {{"content-type", "application/json"},
        {"x-api-key", "sk-secret value\twith tab"},
        {"anthropic-version", "2023-06-01"},
        {"X-Empty", ""},
        {"Content-Length", "13"}}},
      {"get without fields", "GET", {}, "", false, {}},
      {"get with a body",
       "GET",
       {{"accept", "text/event-stream"}},
       "not json",
       false,
       {{"accept", "text/event-stream"}, {"Content-Length", "8"}}},
      {"post without content type",
       "POST",
       {},
       big,
       false,
       {{"Content-Length", std::to_string(big.size())}}},
      {"empty secret put", "PUT", {}, "", true, {{"Content-Length", "0"}}},
      {"empty post",
       "POST",
       {{"Accept-Encoding", "gzip"}},
       "",
       false,
       {{"Accept-Encoding", "gzip"}, {"Content-Length", "0"}}},
      {"delete",
       "DELETE",
       {{"authorization", "Bearer t"}},
       "",
       false,
       {{"authorization", "Bearer t"}}},
  };
  for (const SentCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream server(ok_answer);
    ClientRequest r = make_request(c.method, server.url("/v1/messages"));
    for (const auto& [name, value] : c.headers) r.headers.push_back(field(name, value, true));
    r.body = c.secret_body ? ClientRequestBody::secret(SecretString(c.body))
                           : ClientRequestBody::bytes(c.body);
    const Fetched f = fetch(std::move(r));
    ASSERT_FALSE(f.send_failure) << f.send_failure->description;
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, "ok");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, "/v1/messages");
    Fields expected = {{"Host", "127.0.0.1:" + std::to_string(server.port())}};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(seen[0].headers, expected);
    EXPECT_EQ(seen[0].body, c.body);
  }
}

TEST_P(HttpClientTest, SendsTheTargetByteForByte) {
  const std::vector<std::string> targets = {
      "/v1/messages?beta=true",    "/v1/models?",
      "/v1/models?limit=5&after=", "/p?a=%2F%20b&c=%zz&d=%41&e=%e2%82%ac",
      "/p?q=a+b&x=[1]&y={2}|^`",   "/a/../b/./c/%2e%2e/d?x=/../",
      "/p?raw=\xc3\xa9",           "/%7Euser/x%2Fy",
  };
  FakeUpstream server(ok_answer);
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const Fetched f = fetch(make_request("GET", server.url(target)));
    ASSERT_FALSE(f.send_failure) << f.send_failure->description;
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().back().target, target);
  }
}

TEST_P(HttpClientTest, RefusesRequestsItCannotSendFaithfully) {
  struct Case {
    const char* name;
    ClientRequest request;
  };
  FakeUpstream server(ok_answer);
  auto with = [&](const char* method, std::string url, std::vector<ClientHeader> headers = {},
                  std::chrono::milliseconds limit = 5s) {
    ClientRequest r = make_request(method, std::move(url), limit);
    r.headers = std::move(headers);
    return r;
  };
  std::vector<std::pair<const char*, ClientRequest>> cases;
  cases.emplace_back("method with a blank", with("GE T", server.url("/")));
  cases.emplace_back("empty method", with("", server.url("/")));
  cases.emplace_back("CONNECT", with("CONNECT", server.url("/")));
  cases.emplace_back("no total limit", with("GET", server.url("/"), {}, 0ms));
  cases.emplace_back("other scheme", with("GET", "ftp://127.0.0.1:1/"));
  cases.emplace_back("blank in the URL", with("GET", server.url("/a b")));
  cases.emplace_back("line break in the URL", with("GET", server.url("/a\r\nX: y")));
  cases.emplace_back("line break in a value", with("GET", server.url("/"), [] {
                       std::vector<ClientHeader> h;
                       h.push_back(field("x-a", "1\r\nx-injected: 2"));
                       return h;
                     }()));
  cases.emplace_back("NUL in a value", with("GET", server.url("/"), [] {
                       std::vector<ClientHeader> h;
                       h.push_back(field("x-a", std::string_view("a\0b", 3)));
                       return h;
                     }()));
  cases.emplace_back("colon in a name", with("GET", server.url("/"), [] {
                       std::vector<ClientHeader> h;
                       h.push_back(field("x-a:b", "1"));
                       return h;
                     }()));
  for (const char* owned : {"Host", "content-length", "Transfer-Encoding", "connection", "TE"}) {
    std::vector<ClientHeader> h;
    h.push_back(field(owned, "x"));
    cases.emplace_back(owned, with("GET", server.url("/"), std::move(h)));
  }
  {
    ClientRequest head = with("HEAD", server.url("/"));
    head.body = ClientRequestBody::bytes("x");
    cases.emplace_back("HEAD with a body", std::move(head));
  }
  for (auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    const Fetched f = fetch(std::move(request));
    ASSERT_TRUE(f.send_failure);
    EXPECT_EQ(f.send_failure->kind, ClientFailureKind::invalid_request);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.connections(), 0);
}

// ------------------------------------------------------- what comes back

std::string gzip_bytes() {
  static constexpr char kBytes[] =
      "\x1f\x8b\x08\x00"
      "binary\r\n\x00";
  return std::string(kBytes, sizeof kBytes - 1);
}

TEST_P(HttpClientTest, GivesTheHeadAsReceivedAndTheBodyUnchanged) {
  FakeUpstream server([](const RecordedRequest&) {
    return test::fixed_answer(200, gzip_bytes(),
                              {{"Content-Encoding", "gzip"},
                               {"Set-Cookie", "a=1"},
                               {"X-Mixed-Case", "  spaced value  "},
                               {"set-cookie", "b=2"},
                               {"Connection", "keep-alive"}});
  });
  const Fetched f = fetch(make_request("GET", server.url("/")));
  ASSERT_FALSE(f.send_failure);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.headers, (Fields{{"Content-Encoding", "gzip"},
                               {"Set-Cookie", "a=1"},
                               {"X-Mixed-Case", "spaced value"},
                               {"set-cookie", "b=2"},
                               {"Connection", "keep-alive"},
                               {"Content-Length", "13"}}));
  EXPECT_EQ(f.body, gzip_bytes());  // not decompressed
  EXPECT_FALSE(f.body_failure);
}

TEST_P(HttpClientTest, ReturnsEveryStatusAsItCame) {
  struct Case {
    const char* name;
    std::string method;
    Script answer;
    std::uint16_t status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no content", "POST", {Step::write("HTTP/1.1 204 No Content\r\n\r\n")}, 204, ""},
      {"redirect not followed", "GET",
       test::fixed_answer(301, "moved", {{"Location", "/elsewhere"}}), 301, "moved"},
      {"server error", "POST", test::fixed_answer(500, R"({"error":"x"})"), 500,
       R"({"error":"x"})"},
      {"head",
       "HEAD",
       {Step::write(test::response_head(200, {{"Content-Length", "1234"}}))},
       200,
       ""},
      {"interim answer skipped",
       "POST",
       {Step::write("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"),
        Step::write(test::response_head(202, {{"Content-Length", "2"}}) + "ok")},
       202,
       "ok"},
      {"body until close",
       "GET",
       {Step::write("HTTP/1.1 200 OK\r\n\r\nuntil the end"), Step::close()},
       200,
       "until the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream server([&](const RecordedRequest&) { return c.answer; });
    const Fetched f = fetch(make_request(c.method, server.url("/x")));
    ASSERT_FALSE(f.send_failure) << f.send_failure->description;
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.body, c.body);
    EXPECT_FALSE(f.body_failure);
    EXPECT_EQ(server.requests().size(), 1u);
    for (const auto& [name, value] : f.headers) EXPECT_NE(name, "X-Interim");
  }
}

TEST_P(HttpClientTest, DropsTrailers) {
  FakeUpstream server([](const RecordedRequest&) {
    return Script{Step::write(
        test::response_head(200, {{"Transfer-Encoding", "chunked"}, {"Trailer", "X-Checksum"}}) +
        test::chunk("hello ") + test::chunk("world") + "0\r\nX-Checksum: abc\r\n\r\n")};
  });
  const Fetched f = fetch(make_request("GET", server.url("/")));
  ASSERT_FALSE(f.send_failure);
  EXPECT_EQ(f.body, "hello world");
  EXPECT_FALSE(f.body_failure);
  for (const auto& [name, value] : f.headers) EXPECT_NE(name, "X-Checksum");
}

TEST_P(HttpClientTest, ReusesTheConnection) {
  FakeUpstream server(ok_answer);
  for (int i = 0; i < 3; ++i) {
    const Fetched f = fetch(make_request("GET", server.url("/again")));
    ASSERT_FALSE(f.send_failure);
  }
  EXPECT_EQ(server.connections(), 1);
}

// An answer whose transfer coding frames its body is read by the coding,
// whatever a content-length beside it says. Such an answer may try to
// split the connection's answers (RFC 9112, 6.3), and HTTP/1.0 knows no
// transfer coding (6.1): the own road does not use the connection again.
// libcurl keeps it for the next transfer, and offers no documented way to
// decide otherwise once the head has arrived; the relay, which drops the
// content-length, is what keeps the answer whole downstream.
TEST_P(HttpClientTest, AnAnswerWithATransferCodingIsReadByItsCoding) {
  const std::string body = test::chunk("hello ") + test::chunk("world") + "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    int own_connections;      // for two requests
    int libcurl_connections;  // 0: not asked on libcurl's road
  };
  const std::vector<Case> cases = {
      {"both framings",
       test::response_head(200, {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}), 2, 1},
      {"HTTP/1.0 with a transfer coding, kept alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", 2, 0},
      {"the coding alone", test::response_head(200, {{"Transfer-Encoding", "chunked"}}), 1, 1},
  };
  for (const Case& c : cases) {
    const int connections =
        GetParam() == LoopbackRoad::own ? c.own_connections : c.libcurl_connections;
    if (connections == 0) continue;
    SCOPED_TRACE(c.name);
    FakeUpstream server([&](const RecordedRequest&) { return Script{Step::write(c.head + body)}; });
    for (int i = 0; i < 2; ++i) {
      const Fetched f = fetch(make_request("GET", server.url("/coded")));
      ASSERT_FALSE(f.send_failure) << f.send_failure->description;
      EXPECT_EQ(f.body, "hello world");
      EXPECT_FALSE(f.body_failure);
    }
    EXPECT_EQ(server.connections(), connections);
  }
}

// A kept connection that the server closes while it idles, or on which it
// sends anything nobody asked for (bytes after the answer, a stale answer),
// is replaced: the next request goes out on a fresh one and gets its own
// answer.
TEST_P(HttpClientTest, AConnectionThePeerClosedOrSpokeOnIsReplaced) {
  const std::string stale = test::response_head(200, {{"Content-Length", "5"}}) + "stale";
  struct Case {
    const char* name;
    Script after_answer;  // what the server does after each answer
    // libcurl takes a kept connection with unread bytes for a live one and
    // reads them as the next answer (unless they came early enough to be
    // seen with the answer); only the own road holds here.
    bool own_road_only;
  };
  const std::vector<Case> cases = {
      {"closed", {Step::close()}, false},
      {"bytes after the answer", {Step::write("junk")}, true},
      {"a stale answer while idle", {Step::sleep(10ms), Step::write(stale)}, true},
  };
  for (const Case& c : cases) {
    if (c.own_road_only && GetParam() != LoopbackRoad::own) continue;
    SCOPED_TRACE(c.name);
    FakeUpstream server([&](const RecordedRequest&) {
      Script script = test::fixed_answer(200, "ok");
      script.insert(script.end(), c.after_answer.begin(), c.after_answer.end());
      return script;
    });
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(fetch(make_request("GET", server.url("/idle"))).body, "ok");
      // What the server does after the answer reaches the client before the
      // next request starts.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(server.connections(), 3);
  }
}

// A reused connection that closes without answering may have had the
// request acted on: it is not sent again (libcurl by itself would).
TEST_P(HttpClientTest, NeverSendsARequestTwice) {
  FakeUpstream server([](const RecordedRequest& r) {
    if (r.target == "/first") return test::fixed_answer(200, "ok");
    return Script{Step::close()};
  });
  EXPECT_EQ(fetch(make_request("POST", server.url("/first"))).body, "ok");
  const Fetched second = fetch(make_request("POST", server.url("/second")));
  ASSERT_TRUE(second.send_failure);
  EXPECT_EQ(second.send_failure->kind, ClientFailureKind::broken);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/second");
}

// ------------------------------------------------------------- streaming

TEST_P(HttpClientTest, EventsArriveAsTheyAreSent) {
  constexpr int kEvents = 5;
  FakeUpstream server([](const RecordedRequest&) {
    Script s{Step::write(test::response_head(
        200, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}}))};
    for (int i = 0; i < kEvents; ++i) {
      s.push_back(Step::write(test::chunk("data: " + std::to_string(i) + "\n\n")));
      s.push_back(Step::sleep(100ms));
    }
    s.push_back(Step::write("0\r\n\r\n"));
    return s;
  });
  const Fetched f = fetch(make_request("POST", server.url("/v1/chat/completions")));
  ASSERT_FALSE(f.send_failure);
  EXPECT_EQ(f.body, "data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\n");
  // Relayed as they came, not gathered: the events arrived spread over
  // about the 400 ms the server took (a busy machine may join a few).
  ASSERT_GE(f.arrivals.size(), 3u);
  EXPECT_GE(f.arrivals.back() - f.arrivals.front(), 300ms);
}

// A consumer that stops taking: the transfer pauses instead of buffering,
// takes no CPU while paused, and every byte arrives in order afterwards.
TEST_P(HttpClientTest, PausesWhileTheConsumerDoesNotTake) {
  constexpr std::size_t kSize = 48 * 1024 * 1024;
  FakeUpstream::Options options;
  options.send_buffer = 64 * 1024;
  FakeUpstream server(
      [](const RecordedRequest&) {
        return Script{
            Step::write(test::response_head(200, {{"Content-Length", std::to_string(kSize)}})),
            Step::pattern(kSize)};
      },
      options);
  struct Seen {
    std::size_t written_at_pause = 0;
    std::size_t written_while_paused = 0;
    double cpu_seconds_while_paused = 0;
    std::size_t received = 0;
    std::size_t first_wrong = std::string::npos;
    std::optional<ClientFailure> failure;
  };
  auto consumer = [](HttpClient& client, FakeUpstream& server) -> Task<Seen> {
    Seen seen;
    ClientRequest r = make_request("GET", server.url("/big"));
    auto sent = co_await client.send(std::move(r));
    if (!sent) {
      seen.failure = sent.error();
      co_return seen;
    }
    ClientChunk first = co_await sent->next();
    seen.received = first.bytes.size();
    co_await sleep_for(300ms);  // the transfer fills what it may hold, then pauses
    const double cpu_before = test::process_cpu_seconds();
    seen.written_at_pause = server.pattern_bytes_written();
    co_await sleep_for(700ms);
    seen.cpu_seconds_while_paused = test::process_cpu_seconds() - cpu_before;
    seen.written_while_paused = server.pattern_bytes_written() - seen.written_at_pause;
    for (;;) {
      ClientChunk c = co_await sent->next();
      if (c.kind != ClientChunk::Kind::data) {
        if (c.kind == ClientChunk::Kind::error) seen.failure = c.failure;
        break;
      }
      for (std::size_t i = 0; i < c.bytes.size() && seen.first_wrong == std::string::npos; ++i) {
        if (c.bytes[i] != test::pattern_byte(seen.received + i))
          seen.first_wrong = seen.received + i;
      }
      seen.received += c.bytes.size();
    }
    co_return seen;
  };
  const Seen seen = loop_.run(consumer(client(), server));
  ASSERT_FALSE(seen.failure) << seen.failure->description;
  // What the sockets hold, and little more, was sent before the pause.
  EXPECT_LT(seen.written_at_pause, kSize / 4);
  EXPECT_LT(seen.written_while_paused, 1024u * 1024);
  EXPECT_LT(seen.cpu_seconds_while_paused, 0.35);
  EXPECT_EQ(seen.received, kSize);
  EXPECT_EQ(seen.first_wrong, std::string::npos);
}

// ------------------------------------------------------------- failures

// A name (not an address, not "localhost") goes through libcurl's
// resolver, whose own wake-up descriptor is watched alongside the sockets.
TEST(HttpClientNames, ResolvesNamesThroughTheResolver) {
  // The machine's own name, where the hosts file maps it to loopback.
  const std::string name = asio::ip::host_name();
  std::string address;
  {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    for (const auto& entry : resolver.resolve(asio::ip::tcp::v4(), name, "", ec)) {
      if (entry.endpoint().address().is_loopback())
        address = entry.endpoint().address().to_string();
    }
  }
  if (address.empty()) GTEST_SKIP() << name << " does not name a loopback address here";
  test::ScopedEnv http_proxy("http_proxy", std::nullopt);
  test::ScopedEnv all_proxy("ALL_PROXY", std::nullopt);
  test::ScopedEnv all_proxy_lower("all_proxy", std::nullopt);
  // Nor a proxy of the system's settings, which another test may set.
  test::ScopedEnv no_proxy("no_proxy", name);
  FakeUpstream::Options options;
  options.address = address;
  FakeUpstream server(ok_answer, options);
  Loop loop;
  auto created = HttpClient::create(loop.executor());
  ASSERT_TRUE(created);
  HttpClient client = std::move(*created);
  const std::string url = "http://" + name + ":" + std::to_string(server.port()) + "/named";
  for (int i = 0; i < 2; ++i) {
    const Fetched f = loop.run(fetch(client, make_request("GET", url)));
    ASSERT_FALSE(f.send_failure) << f.send_failure->description;
    EXPECT_EQ(f.body, "ok");
  }
}

TEST_P(HttpClientTest, ReportsAClosedPortAsAConnectFailure) {
  std::uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  const Fetched f = fetch(make_request("GET", "http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_TRUE(f.send_failure);
  EXPECT_EQ(f.send_failure->kind, ClientFailureKind::connect_failed);
}

// A listener whose accept queue is full drops new handshakes, so a connect
// to it hangs: the total limit ends it.
TEST_P(HttpClientTest, EndsAConnectThatHangsAtTheTotalLimit) {
  asio::io_context io;
  asio::ip::tcp::acceptor full(io);
  const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  full.open(loopback.protocol());
  full.bind(loopback);
  full.listen(0);  // one connection waits to be accepted, none more
  asio::ip::tcp::socket queued(io);
  queued.connect(full.local_endpoint());
  const auto started = Clock::now();
  const Fetched f = fetch(make_request(
      "GET", "http://127.0.0.1:" + std::to_string(full.local_endpoint().port()) + "/", 400ms));
  const auto took = Clock::now() - started;
  ASSERT_TRUE(f.send_failure);
  EXPECT_EQ(f.send_failure->kind, ClientFailureKind::timed_out);
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 5s);
}

// Why a plain libcurl handle fails a GET of `url` when it trusts `root`
// (PEM), or on Windows the system's certificate store; empty when it
// completes the exchange.
std::string plain_libcurl_failure(const std::string& url, const std::optional<std::string>& root) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return "no handle";
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION,
      +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
  curl_blob blob{};
  if (root) {
    blob = curl_blob{const_cast<char*>(root->data()), root->size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  } else {
#ifdef _WIN32
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  }
  const CURLcode code = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  if (code == CURLE_OK) return {};
  return std::string(curl_easy_strerror(code)) + ": " + error;
}

// HTTPS checks the peer against the built-in roots, whatever the
// environment names. The test server's chain is sound (a handle given its
// root completes the exchange), and its root is named by SSL_CERT_FILE and
// SSL_CERT_DIR (OpenSSL's default locations, which a store filled with
// X509_STORE_set_default_paths would take in) and, on Windows, sits in the
// machine's trusted root store. The client still refuses the server, before
// any handshake completes, through a TLS context given the built-in store.
// libcurl's own defaults on Linux read neither variable: the system's
// folder of roots is held by trust_anchors_test.cpp.
TEST_F(HttpClientRemoteTest, RefusesARootThatOnlyTheEnvironmentOrTheWindowsStoreNames) {
  test::UntrustedTlsServer server;
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  test::TempDir dir;
  const auto root_file = server.write_hashed_root(dir.path());
  test::ScopedEnv cert_file("SSL_CERT_FILE", root_file.string());
  test::ScopedEnv cert_dir("SSL_CERT_DIR", dir.path().string());
  client();  // libcurl set up as the program sets it up, before the plain handles
  ASSERT_EQ(plain_libcurl_failure(url, server.ca_certificate_pem()), "");
  int handshakes = 1;
#ifdef _WIN32
  test::TrustedRoot system_root(server.ca_certificate_pem());
  ASSERT_TRUE(system_root.added());
  ASSERT_EQ(plain_libcurl_failure(url, std::nullopt), "") << "the system's store trusts the root";
  ++handshakes;
#endif

  const std::uint64_t installs = detail::built_in_trust_store()->installs();
  const Fetched f = fetch(make_request("GET", url));
  ASSERT_TRUE(f.send_failure);
  EXPECT_EQ(f.send_failure->kind, ClientFailureKind::tls_failed);
  EXPECT_EQ(server.handshakes_completed(), handshakes);
  EXPECT_EQ(detail::built_in_trust_store()->installs(), installs + 1);
}

// A proxy reached over TLS is checked like a server: its context is given
// the built-in store too, and a proxy whose root is not in it is refused
// before anything is sent through it.
TEST_F(HttpClientRemoteTest, AProxyReachedOverTlsIsCheckedAgainstTheBuiltInRoots) {
  test::UntrustedTlsServer proxy;
  const std::string proxy_url = "https://127.0.0.1:" + std::to_string(proxy.port());
  test::ScopedEnv https_proxy("HTTPS_PROXY", proxy_url);
  test::ScopedEnv https_proxy_lower("https_proxy", proxy_url);
  test::ScopedEnv no_proxy_lower("no_proxy", std::nullopt);
  test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  client();
  const std::uint64_t installs = detail::built_in_trust_store()->installs();
  const Fetched f = fetch(make_request("GET", "https://192.0.2.10/v1/models", 10s));
  ASSERT_TRUE(f.send_failure);
  EXPECT_EQ(f.send_failure->kind, ClientFailureKind::tls_failed) << f.send_failure->description;
  EXPECT_EQ(proxy.handshakes_completed(), 0);
  EXPECT_EQ(detail::built_in_trust_store()->installs(), installs + 1);
}

TEST_P(HttpClientTest, ReportsAnUpstreamThatBreaksOffMidBody) {
  struct Case {
    const char* name;
    Script answer;
    std::string partial;
  };
  const std::vector<Case> cases = {
      {"reset before the length is reached",
       {Step::write(test::response_head(200, {{"Content-Length", "1000"}}) + "first part"),
        Step::sleep(50ms), Step::reset()},
       "first part"},
      {"closed before the length is reached",
       {Step::write(test::response_head(200, {{"Content-Length", "1000"}}) + "first part"),
        Step::sleep(50ms), Step::close()},
       "first part"},
      {"chunked stream closed without its last chunk",
       {Step::write(test::response_head(200, {{"Transfer-Encoding", "chunked"}}) +
                    test::chunk("data: 1\n\n")),
        Step::sleep(50ms), Step::close()},
       "data: 1\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream server([&](const RecordedRequest&) { return c.answer; });
    const Fetched f = fetch(make_request("GET", server.url("/")));
    ASSERT_FALSE(f.send_failure);
    EXPECT_EQ(f.body, c.partial);
    ASSERT_TRUE(f.body_failure);
    EXPECT_EQ(f.body_failure->kind, ClientFailureKind::broken);
  }
}

TEST_P(HttpClientTest, ReportsAnAnswerThatIsNotHttp) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"another protocol", "SSH-2.0-OpenSSH\r\n\r\n"},
      {"a field name with a blank", "HTTP/1.1 200 OK\r\nBad Name: x\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    FakeUpstream server([&](const RecordedRequest&) {
      return Script{Step::write(answer), Step::close()};
    });
    const Fetched f = fetch(make_request("GET", server.url("/")));
    ASSERT_TRUE(f.send_failure);
    EXPECT_EQ(f.send_failure->kind, ClientFailureKind::broken);
  }
}

// A lone CR inside a value could end the line early wherever the field is
// relayed; it arrives as a space.
TEST_P(HttpClientTest, NeverGivesALineBreakInsideAValue) {
  FakeUpstream server([](const RecordedRequest&) {
    return Script{
        Step::write("HTTP/1.1 200 OK\r\nX-Split: a\rInjected: b\r\nContent-Length: 0\r\n\r\n")};
  });
  const Fetched f = fetch(make_request("GET", server.url("/")));
  ASSERT_FALSE(f.send_failure);
  ASSERT_FALSE(f.headers.empty());
  EXPECT_EQ(f.headers[0].first, "X-Split");
  EXPECT_EQ(f.headers[0].second, "a Injected: b");
}

TEST_P(HttpClientTest, EndsTheExchangeAtTheTotalLimit) {
  struct Case {
    const char* name;
    Script answer;
    bool head_arrives;
  };
  const std::vector<Case> cases = {
      {"no head", {Step::hold()}, false},
      {"head then silence",
       {Step::write(test::response_head(200, {{"Transfer-Encoding", "chunked"}}) +
                    test::chunk("a")),
        Step::hold()},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream server([&](const RecordedRequest&) { return c.answer; });
    const auto started = Clock::now();
    const Fetched f = fetch(make_request("POST", server.url("/"), 400ms));
    const auto took = Clock::now() - started;
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 5s);
    if (c.head_arrives) {
      ASSERT_FALSE(f.send_failure);
      EXPECT_EQ(f.body, "a");
      ASSERT_TRUE(f.body_failure);
      EXPECT_EQ(f.body_failure->kind, ClientFailureKind::timed_out);
    } else {
      ASSERT_TRUE(f.send_failure);
      EXPECT_EQ(f.send_failure->kind, ClientFailureKind::timed_out);
    }
    EXPECT_TRUE(server.wait_for_client_closes(1, 5s));
  }
}

// Exchanges running side by side each end at their own limit, whichever
// started first and whichever limit is shorter.
TEST_P(HttpClientTest, EachExchangeEndsAtItsOwnLimit) {
  struct Case {
    const char* name;
    std::chrono::milliseconds first;   // the limit of the exchange started first
    std::chrono::milliseconds second;  // started 50 ms later
  };
  const std::vector<Case> cases = {
      {"the later one ends sooner", 900ms, 300ms},
      {"the earlier one ends sooner", 300ms, 900ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream server([](const RecordedRequest&) { return Script{Step::hold()}; });
    client();
    const auto started = Clock::now();
    auto timed = [&](std::chrono::milliseconds limit, std::chrono::milliseconds delay) {
      return asio::co_spawn(
          loop_.executor(),
          [](HttpClient& client, ClientRequest request, std::chrono::milliseconds delay,
             Clock::time_point started) -> Task<std::pair<Clock::duration, ClientFailureKind>> {
            co_await sleep_for(delay);
            const Fetched f = co_await http::fetch(client, std::move(request));
            co_return std::pair{Clock::now() - started,
                                f.send_failure ? f.send_failure->kind : ClientFailureKind::broken};
          }(client(), make_request("GET", server.url("/"), limit), delay, started),
          asio::use_future);
    };
    auto first = timed(c.first, 0ms);
    auto second = timed(c.second, 50ms);
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    const auto [first_took, first_kind] = first.get();
    const auto [second_took, second_kind] = second.get();
    EXPECT_EQ(first_kind, ClientFailureKind::timed_out);
    EXPECT_EQ(second_kind, ClientFailureKind::timed_out);
    EXPECT_GE(first_took, c.first - 50ms);
    EXPECT_LT(first_took, c.first + 400ms);
    EXPECT_GE(second_took, c.second);
    EXPECT_LT(second_took, c.second + 50ms + 400ms);
  }
}

// The limit holds while the transfer is paused for a consumer that does
// not take: the connection is closed at the limit, not when the consumer
// comes back.
TEST_P(HttpClientTest, TheTotalLimitHoldsWhilePaused) {
  FakeUpstream::Options options;
  options.send_buffer = 64 * 1024;
  FakeUpstream server(
      [](const RecordedRequest&) {
        return Script{Step::write(test::response_head(200, {{"Content-Length", "100000000"}})),
                      Step::pattern(100000000)};
      },
      options);
  auto consumer = [](HttpClient& client,
                     FakeUpstream& server) -> Task<std::optional<ClientFailure>> {
    ClientRequest r = make_request("GET", server.url("/"), 500ms);
    auto sent = co_await client.send(std::move(r));
    if (!sent) co_return sent.error();
    co_await sleep_for(1500ms);
    EXPECT_EQ(server.client_closes(), 1);  // closed at the limit, while we slept
    for (;;) {
      ClientChunk c = co_await sent->next();
      if (c.kind == ClientChunk::Kind::error) co_return c.failure;
      if (c.kind == ClientChunk::Kind::end) co_return std::nullopt;
    }
  };
  const auto failure = loop_.run(consumer(client(), server));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, ClientFailureKind::timed_out);
}

// ------------------------------------------------------------- cancellation

Script endless_events(const RecordedRequest&) {
  Script s{Step::write(test::response_head(200, {{"Transfer-Encoding", "chunked"}}))};
  for (int i = 0; i < 200; ++i) {
    s.push_back(Step::write(test::chunk("data: tick\n\n")));
    s.push_back(Step::sleep(50ms));
  }
  return s;
}

TEST_P(HttpClientTest, DroppingTheResponseClosesItsConnection) {
  FakeUpstream server(endless_events);
  auto consumer = [](HttpClient& client, FakeUpstream& server) -> Task<bool> {
    ClientRequest r = make_request("GET", server.url("/stream"));
    auto sent = co_await client.send(std::move(r));
    if (!sent) co_return false;
    ClientChunk c = co_await sent->next();
    co_return c.kind == ClientChunk::Kind::data;
  };  // the response goes out of scope mid-stream
  EXPECT_TRUE(loop_.run(consumer(client(), server)));
  EXPECT_TRUE(server.wait_for_client_closes(1, 5s));
  // The client goes on working with a fresh connection.
  FakeUpstream other(ok_answer);
  EXPECT_EQ(fetch(make_request("GET", other.url("/"))).body, "ok");
}

TEST_P(HttpClientTest, CancellingAWaitEndsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  struct Case {
    const char* name;
    Script answer;
    bool wait_in_body;
  };
  const std::vector<Case> cases = {
      {"waiting for the head", {Step::hold()}, false},
      {"waiting for the body",
       {Step::write(test::response_head(200, {{"Transfer-Encoding", "chunked"}})), Step::hold()},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream server([&](const RecordedRequest&) { return c.answer; });
    auto consumer = [](HttpClient& client, FakeUpstream& server,
                       bool in_body) -> Task<std::size_t> {
      ClientRequest r = make_request("GET", server.url("/"));
      if (!in_body) {
        auto send = client.send(std::move(r));
        auto timeout = sleep_for(200ms);
        auto race = std::move(send) || std::move(timeout);
        auto outcome = co_await std::move(race);
        co_return outcome.index();
      }
      auto sent = co_await client.send(std::move(r));
      if (!sent) co_return 9;
      auto next = sent->next();
      auto timeout = sleep_for(200ms);
      auto race = std::move(next) || std::move(timeout);
      auto outcome = co_await std::move(race);
      EXPECT_EQ(outcome.index(), 1u);
      ClientChunk after = co_await sent->next();
      EXPECT_EQ(after.kind, ClientChunk::Kind::error);
      EXPECT_EQ(after.failure.kind, ClientFailureKind::cancelled);
      co_return outcome.index();
    };
    EXPECT_EQ(loop_.run(consumer(client(), server, c.wait_in_body)), 1u);  // the timer won
    EXPECT_TRUE(server.wait_for_client_closes(1, 5s));
  }
}

TEST_P(HttpClientTest, DroppingTheClientEndsItsTransfers) {
  FakeUpstream server(endless_events);
  auto consumer = [](std::optional<HttpClient>& client, FakeUpstream& server) -> Task<ClientChunk> {
    ClientRequest r = make_request("GET", server.url("/"));
    auto sent = co_await client->send(std::move(r));
    if (!sent) co_return ClientChunk{};
    co_await sent->next();
    client.reset();
    for (;;) {
      ClientChunk c = co_await sent->next();
      if (c.kind != ClientChunk::Kind::data) co_return c;
    }
  };
  client();
  const ClientChunk last = loop_.run(consumer(client_, server));
  EXPECT_EQ(last.kind, ClientChunk::Kind::error);
  EXPECT_EQ(last.failure.kind, ClientFailureKind::closed);
  EXPECT_TRUE(server.wait_for_client_closes(1, 5s));
}

// ------------------------------------------------------------- concurrency

class HttpClientConcurrency : public ::testing::TestWithParam<LoopbackRoad> {};
INSTANTIATE_TEST_SUITE_P(Roads, HttpClientConcurrency,
                         ::testing::Values(LoopbackRoad::own, LoopbackRoad::libcurl), road_name);

TEST_P(HttpClientConcurrency, ManyTransfersFromManyThreads) {
  constexpr int kTransfers = 40;
  FakeUpstream server([](const RecordedRequest& r) {
    return Script{Step::write(test::response_head(200, {{"Transfer-Encoding", "chunked"}})),
                  Step::sleep(20ms), Step::write(test::chunk(r.target)), Step::sleep(20ms),
                  Step::write(test::chunk(std::string(20000, 'x')) + "0\r\n\r\n")};
  });
  Loop loop(4);
  auto created = HttpClient::create(loop.executor(), GetParam());
  ASSERT_TRUE(created);
  HttpClient client = std::move(*created);
  std::vector<std::future<Fetched>> results;
  for (int i = 0; i < kTransfers; ++i) {
    ClientRequest r = make_request("GET", server.url("/t/" + std::to_string(i)));
    results.push_back(
        asio::co_spawn(loop.executor(), fetch(client, std::move(r)), asio::use_future));
  }
  for (int i = 0; i < kTransfers; ++i) {
    ASSERT_EQ(results[i].wait_for(30s), std::future_status::ready);
    const Fetched f = results[i].get();
    ASSERT_FALSE(f.send_failure) << f.send_failure->description;
    EXPECT_EQ(f.body, "/t/" + std::to_string(i) + std::string(20000, 'x'));
    EXPECT_FALSE(f.body_failure);
  }
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kTransfers));
}

// ------------------------------------------------------------- proxies

Script proxy_answer(const RecordedRequest&) {
  return test::fixed_answer(200, "via proxy");
}

class HttpClientProxy : public ::testing::TestWithParam<LoopbackRoad> {};
INSTANTIATE_TEST_SUITE_P(Roads, HttpClientProxy,
                         ::testing::Values(LoopbackRoad::own, LoopbackRoad::libcurl), road_name);

TEST_P(HttpClientProxy, LoopbackIsNeverProxiedRemoteIs) {
  FakeUpstream proxy(proxy_answer);
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  test::ScopedEnv http_proxy("http_proxy", proxy_url);
  test::ScopedEnv https_proxy("HTTPS_PROXY", proxy_url);
  test::ScopedEnv all_proxy("ALL_PROXY", proxy_url);
  test::ScopedEnv no_proxy_lower("no_proxy", std::nullopt);
  test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);

  FakeUpstream v4(ok_answer);
  FakeUpstream::Options v6_options;
  v6_options.address = "::1";
  FakeUpstream v6(ok_answer, v6_options);

  Loop loop;
  auto created = HttpClient::create(loop.executor(), GetParam());
  ASSERT_TRUE(created);
  HttpClient client = std::move(*created);
  auto get = [&](std::string url) {
    return loop.run(fetch(client, make_request("GET", std::move(url), 3s)));
  };

  const std::string port = std::to_string(v4.port());
  for (const std::string& url : {v4.url("/a"), "http://localhost:" + port + "/b", v6.url("/c"),
                                 "http://[0:0:0:0:0:0:0:1]:" + std::to_string(v6.port()) + "/d"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(get(url).body, "ok");
  }
  // https to a loopback port: no CONNECT through the proxy (the plain
  // server cannot complete the handshake).
  EXPECT_TRUE(
      loop.run(fetch(client, make_request("GET", "https://127.0.0.1:" + port + "/e", 500ms)))
          .send_failure);
  EXPECT_EQ(v4.requests().size(), 2u);
  EXPECT_EQ(v6.requests().size(), 2u);
  EXPECT_TRUE(proxy.requests().empty());

  // A remote destination goes through the proxy from the environment.
  const Fetched remote = get("http://192.0.2.10:8080/v1/models?x=1");
  EXPECT_EQ(remote.body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://192.0.2.10:8080/v1/models?x=1");
}

TEST(HttpClientNoProxy, KeepsTheEnvironmentsOwnNoProxyList) {
  FakeUpstream proxy(proxy_answer);
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  test::ScopedEnv http_proxy("http_proxy", proxy_url);
  test::ScopedEnv no_proxy_lower("no_proxy", std::nullopt);
  test::ScopedEnv no_proxy_upper("NO_PROXY", "192.0.2.10");
  Loop loop;
  auto created = HttpClient::create(loop.executor());
  ASSERT_TRUE(created);
  HttpClient client = std::move(*created);
  // Direct, so it cannot succeed (a documentation address); what matters is
  // that the proxy never saw it.
  const Fetched direct =
      loop.run(fetch(client, make_request("GET", "http://192.0.2.10:8080/", 500ms)));
  EXPECT_TRUE(direct.send_failure);
  const Fetched proxied =
      loop.run(fetch(client, make_request("GET", "http://192.0.2.11:8080/", 3s)));
  EXPECT_EQ(proxied.body, "via proxy")
      << (proxied.send_failure ? proxied.send_failure->description : "");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://192.0.2.11:8080/");
}

#ifdef _WIN32
// Windows: the proxy of the Internet Settings serves a scheme for which the
// environment names none; never a loopback destination, nor one the
// settings let bypass.
TEST(HttpClientProxy, TheInternetSettingsProxyServesRemoteDestinations) {
  std::vector<std::unique_ptr<test::ScopedEnv>> clean;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    clean.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
  }
  FakeUpstream proxy(proxy_answer);
  test::ScopedInternetSettings settings(
      {true, false, "127.0.0.1:" + std::to_string(proxy.port()), "192.0.2.11;<local>", ""});
  FakeUpstream local(ok_answer);

  Loop loop;
  auto created = HttpClient::create(loop.executor());
  ASSERT_TRUE(created);
  HttpClient client = std::move(*created);
  auto get = [&](std::string url, std::chrono::milliseconds limit = 3s) {
    return loop.run(fetch(client, make_request("GET", std::move(url), limit)));
  };

  for (const std::string& url :
       {local.url("/a"), "http://localhost:" + std::to_string(local.port()) + "/b"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(get(url).body, "ok");
  }
  EXPECT_TRUE(proxy.requests().empty());

  EXPECT_EQ(get("http://192.0.2.10:8080/v1/models").body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://192.0.2.10:8080/v1/models");

  // Bypassed, so direct: they cannot succeed, and the proxy never sees them.
  EXPECT_TRUE(get("http://192.0.2.11:8080/", 500ms).send_failure);
  EXPECT_TRUE(get("http://intranet:8080/", 500ms).send_failure);
  EXPECT_EQ(proxy.requests().size(), 1u);

  // A proxy the environment names for the scheme comes first.
  FakeUpstream environment_proxy([](const RecordedRequest&) {
    return test::fixed_answer(200, "via the environment's proxy");
  });
  test::ScopedEnv http_proxy("http_proxy",
                             "http://127.0.0.1:" + std::to_string(environment_proxy.port()));
  auto second = HttpClient::create(loop.executor());
  ASSERT_TRUE(second);
  EXPECT_EQ(loop.run(fetch(*second, make_request("GET", "http://192.0.2.10:8080/", 3s))).body,
            "via the environment's proxy");
  EXPECT_EQ(proxy.requests().size(), 1u);
}
#endif

}  // namespace
}  // namespace vlq::http
