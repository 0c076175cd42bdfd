/*
 * Drives the HTTP/1.1 Server end to end. Each test starts a TestServer with a handler coroutine
 * and talks to it over a socket through RawClient with hand-written request bytes. It then checks
 * the status, the fields, the body framing and whether the server closed the connection. Handlers
 * are built from small helpers: text_response for fixed bodies, echo to read a body under a limit,
 * target_echo to answer without reading, and script_response with ScriptStream for streamed bodies
 * whose released Flag shows when the server let go of the stream. The row tables cover head
 * limits, request framing, keep-alive rules, streaming order and timing, clients that leave,
 * deadlines, shutdown and the spreading of connections over several loops.
 */
#include "http/server/server.hpp"

#include "support/raw_client.hpp"
#include "support/script_stream.hpp"
#include "support/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

namespace vlq::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::data;
using test::end;
using test::error;
using test::eventually;
using test::Flag;
using test::gated;
using test::make_flag;
using test::RawClient;
using test::ScriptStream;
using test::simple_request;
using test::stream_response;
using test::StreamStep;
using test::TestServer;

// Builds a plain-text answer with a byte body; tests compare what the client receives with the
// string given here.
Response text_response(std::uint16_t status, std::string body) {
  Response response;
  response.status = status;
  response.headers.add("content-type", "text/plain");
  response.body = ResponseBody::bytes(std::move(body));
  return response;
}

// The timer is bound to the coroutine's own executor, so cancelling the handler ends the wait by
// throwing boost::system::system_error out of the co_await.
Awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Echoes the body when it is at most `limit` bytes.
Awaitable<Response> echo(Request& request, std::size_t limit) {
  std::string body;
  auto read = co_await read_body(request.body(), body, limit);
  // A too_large failure maps to 413 and any other failure to 400. In both cases the failure's
  // message becomes the body, and that body is what the framing rows compare against.
  if (!read) {
    co_return text_response(read.error().kind == BodyError::Kind::too_large ? 413 : 400,
                            read.error().message);
  }
  co_return text_response(200, std::move(body));
}

// A response streaming `steps`; with `at_hand`, the stream also offers
// its undelayed pieces without waiting.
Response script_response(const std::vector<StreamStep>& steps, Flag released,
                         std::optional<std::uint64_t> exact_length, bool at_hand) {
  // The stream gets the steps, the released flag it sets once the server drops it, and an optional
  // exact length, which the server announces as content-length.
  auto stream = std::make_unique<ScriptStream>(steps, std::move(released), exact_length);
  stream->at_hand = at_hand;
  return stream_response(std::move(stream));
}

// The body read's failure when a chunk-size line or the trailer section
// passes the head's limit.
constexpr const char* kFramingTooLong = "a chunk-size line or the trailer section is too long";

// Answers with the request target, never reading the body.
Awaitable<Response> target_echo(Request& request) {
  // Because the body is never read, tests using this handler show how the server itself skips or
  // refuses bytes no handler consumed.
  co_return text_response(200, std::string(request.target()));
}

TEST(Server, KeepAliveAnswersPipelinedRequestsInOrder) {
  TestServer server(target_echo);
  RawClient client(server.port());
  // Both requests go out in one write, so the second already waits behind the first when the
  // server reads.
  ASSERT_TRUE(client.send(simple_request("GET", "/one", server.port()) +
                          simple_request("GET", "/two", server.port())));
  auto first = client.read_response();
  auto second = client.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "/one");
  EXPECT_EQ(second->body, "/two");
  // HTTP/1.1 keeps the connection by default, so no connection field is expected; the third
  // request afterwards proves the connection stayed open.
  EXPECT_FALSE(first->header("connection").has_value());
  EXPECT_TRUE(first->header("date").has_value());
  ASSERT_TRUE(client.send(simple_request("GET", "/three", server.port())));
  auto third = client.read_response();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, "/three");
}

// The date field is the IMF-fixdate of the second the answer was made, in
// UTC, as strftime writes it.
TEST(Server, DateIsTheCurrentSecondInImfFixdate) {
  // gmtime_r gives UTC fields, and strftime returns the count of bytes written, which sizes the
  // string.
  auto imf_fixdate = [](std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm));
  };
  TestServer server(target_echo);
  RawClient client(server.port());
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(client.send(simple_request("GET", "/", server.port())));
  auto answer = client.read_response();
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(answer);
  const std::string date = answer->header("date").value_or("");
  // The clock is read before sending and after the answer, so it brackets the second the server
  // stamped. If a second boundary falls in between, either formatted value is accepted.
  EXPECT_TRUE(date == imf_fixdate(before) || date == imf_fixdate(after)) << date;
}

TEST(Server, ConnectionReuseFollowsTheClient) {
  struct Row {
    const char* name;
    std::string request;
    std::optional<std::string> connection;  // the answer's connection field
    bool stays_open;
  } rows[] = {
      {"HTTP/1.1", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", std::nullopt, true},
      {"HTTP/1.1 close", "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "close", false},
      {"HTTP/1.0", "GET /a HTTP/1.0\r\nHost: h\r\n\r\n", std::nullopt, false},
      {"HTTP/1.0 keep-alive", "GET /a HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n\r\n",
       "keep-alive", true},
  };
  TestServer server(target_echo);
  // HTTP/1.1 stays open unless the client sends close, and HTTP/1.0 closes unless the client sends
  // keep-alive. The server echoes the connection field only when the client sent one.
  for (const auto& row : rows) {
    RawClient client(server.port());
    ASSERT_TRUE(client.send(row.request)) << row.name;
    auto response = client.read_response();
    ASSERT_TRUE(response) << row.name;
    EXPECT_EQ(response->status, 200) << row.name;
    EXPECT_EQ(response->header("connection"), row.connection) << row.name;
    // An open connection is proved by a second request answered on it; a closed one by the server
    // ending the stream.
    if (row.stays_open) {
      ASSERT_TRUE(client.send(row.request)) << row.name;
      EXPECT_TRUE(client.read_response()) << row.name;
    } else {
      EXPECT_TRUE(client.closed_by_server()) << row.name;
    }
  }
}

TEST(Server, RequestHeadsUpToTheLimitAreReadAndLargerOnesRefused) {
  struct Row {
    const char* name;
    std::string request;
    int status;
    bool closed;
  } rows[] = {
      {"60 KB of fields",
       "GET /a HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(60'000, 'a') + "\r\n\r\n", 200, false},
      {"70 KB of fields",
       "GET /a HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70'000, 'a') + "\r\n\r\n", 431, true},
      {"malformed field", "GET /a HTTP/1.1\r\nHost: h\r\nno colon here\r\n\r\n", 400, true},
      {"malformed start line", "GET\r\n\r\n", 400, true},
      {"HTTP/2.0 start line", "GET /a HTTP/2.0\r\nHost: h\r\n\r\n", 505, true},
      // A body whose end cannot be found must not be read as the next request.
      {"transfer coding not ending in chunked",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 400,
       true},
      {"chunked not last",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400, true},
      {"transfer coding and length",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       400, true},
      {"chunked and length",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       400, true},
      {"two different lengths",
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400,
       true},
      // A fragment would be cut off the target wherever it is read as a URL.
      {"# in the path", "GET /a#b HTTP/1.1\r\nHost: h\r\n\r\n", 400, true},
      {"# in the query", "GET /a?x=1#b HTTP/1.1\r\nHost: h\r\n\r\n", 400, true},
      {"# in an absolute target", "GET http://h/a?x#b HTTP/1.1\r\nHost: h\r\n\r\n", 400, true},
      {"encoded # in the query", "GET /a?x=%23b HTTP/1.1\r\nHost: h\r\n\r\n", 200, false},
  };
  // The head limit lies between 60,000 and 70,000 bytes of one field. An oversized head gets 431,
  // parse and framing faults get 400, and an unsupported HTTP version gets 505.
  TestServer server(target_echo);
  for (const auto& row : rows) {
    RawClient client(server.port());
    ASSERT_TRUE(client.send(row.request)) << row.name;
    auto response = client.read_response();
    ASSERT_TRUE(response) << row.name;
    EXPECT_EQ(response->status, row.status) << row.name;
    // Every refusal carries an empty body and connection: close, then the server closes, so no
    // byte after the refused head is read as another request.
    if (row.closed) {
      EXPECT_EQ(response->header("connection"), "close") << row.name;
      EXPECT_EQ(response->body, "") << row.name;
      EXPECT_TRUE(client.closed_by_server()) << row.name;
    }
  }
}

TEST(Server, BodiesAreReadUnderTheRoutesLimit) {
  // The body "abc" with a chunk extension, or a trailer field, of n bytes.
  auto long_extension = [](std::size_t n) {
    // The extension sits on the size line of the 3-byte chunk, so that one line grows by n bytes
    // before its CRLF.
    return "Transfer-Encoding: chunked\r\n\r\n3;x=" + std::string(n, 'a') + "\r\nabc\r\n0\r\n\r\n";
  };
  auto long_trailer = [](std::size_t n) {
    // The trailer field follows the last chunk, so n counts toward the trailer section alone.
    return "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " + std::string(n, 'a') +
           "\r\n\r\n";
  };
  struct Row {
    const char* name;
    std::string framing_and_body;
    int status;
    std::string body;
  } rows[] = {
      {"length at the limit", "Content-Length: 10\r\n\r\n0123456789", 200, "0123456789"},
      {"length over the limit", "Content-Length: 11\r\n\r\n0123456789A", 413,
       "length limit exceeded"},
      {"chunked at the limit",
       "Transfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n", 200,
       "0123456789"},
      {"chunked over the limit",
       "Transfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n7\r\n456789A\r\n0\r\n\r\n", 413,
       "length limit exceeded"},
      {"chunked with trailer", "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
       200, "abc"},
      {"bad chunk size", "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400,
       "the body's chunked framing is invalid"},
      {"chunk extensions and trailers",
       "Transfer-Encoding: chunked\r\n\r\n1;a=b\r\na\r\n2;c;d=\"e f\"\r\nbc\r\n0;g\r\nX-T: 1\r\n"
       "X-U: 2\r\n\r\n",
       200, "abc"},
      // Unfinished chunk-size lines and trailer sections are held under the
      // head's limit of 64 KiB.
      {"60 KB chunk extension", long_extension(60'000), 200, "abc"},
      {"60 KB trailer section", long_trailer(60'000), 200, "abc"},
      {"70 KB chunk extension", long_extension(70'000), 400, kFramingTooLong},
      {"70 KB trailer section", long_trailer(70'000), 400, kFramingTooLong},
  };
  // A limit of 10 makes "0123456789" the largest body that fits. Content-Length 11 is refused, and
  // chunks of 4 and 6 bytes pass while 4 and 7 reach 11 and get 413.
  TestServer server([](Request& request) { return echo(request, 10); });
  for (const auto& row : rows) {
    RawClient client(server.port());
    ASSERT_TRUE(client.send("POST /e HTTP/1.1\r\nHost: h\r\n" + row.framing_and_body)) << row.name;
    auto response = client.read_response();
    ASSERT_TRUE(response) << row.name;
    EXPECT_EQ(response->status, row.status) << row.name;
    EXPECT_EQ(response->body, row.body) << row.name;
  }
}

// A body of announced length that arrives after its head, in pieces, is read
// whole, and no byte past its length is taken for it: the next request on
// the connection is answered as sent.
TEST(Server, ABodyArrivingAfterItsHeadIsReadToItsLengthOnly) {
  std::string body(200'000, 'a');
  // Every seventh byte is a digit taken from its index, so a piece dropped, repeated or shifted
  // changes the content and the comparison fails.
  for (std::size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('0' + i % 10);
  // The first piece alone is 70,000 bytes, more than the 64 KiB head limit the other tests use.
  const std::string first = body.substr(0, 70'000);
  const std::string rest = body.substr(70'000);
  // The 1 MiB limit is far above the 200,000-byte body, so only the framing decides what the
  // handler gets.
  TestServer server([](Request& request) { return echo(request, 1024 * 1024); });
  const std::string head = simple_request(
      "POST", "/e", server.port(), "Content-Length: " + std::to_string(body.size()) + "\r\n");
  // The next request announces 4 bytes and carries "next". Its echo shows that the server stopped
  // the first body at exactly 200,000 bytes in every row, even when both arrive in one send.
  const std::string next =
      simple_request("POST", "/e", server.port(), "Content-Length: 4\r\n") + "next";
  struct Row {
    const char* name;
    std::vector<std::string> sends;  // sent apart, with a pause between them
  } rows[] = {
      {"pieces after the head", {head, first, rest, next}},
      {"the last piece with the next request", {head, first, rest + next}},
      {"one piece with the next request", {head, body + next}},
  };
  for (const auto& row : rows) {
    RawClient client(server.port());
    for (const std::string& bytes : row.sends) {
      ASSERT_TRUE(client.send(bytes)) << row.name;
      std::this_thread::sleep_for(20ms);
    }
    auto echoed = client.read_response();
    ASSERT_TRUE(echoed) << row.name;
    EXPECT_EQ(echoed->status, 200) << row.name;
    // == is used rather than EXPECT_EQ so that a mismatch prints only the received size, not
    // 200,000 bytes of content.
    EXPECT_TRUE(echoed->body == body) << row.name << ": " << echoed->body.size() << " bytes";
    auto second = client.read_response();
    ASSERT_TRUE(second) << row.name;
    EXPECT_EQ(second->body, "next") << row.name;
  }
}

// A client that never finishes a chunk-size line or the trailer section
// is refused once the server holds the head's limit of it: the handler's
// read fails, its answer closes the connection, and nothing more is read.
TEST(Server, EndlessChunkFramingIsRefusedAtTheHeadLimit) {
  // kLimit is the head limit of 64 KiB, and the first send stops one kPiece short of it.
  constexpr std::size_t kLimit = 64 * 1024;
  constexpr std::size_t kPiece = 1024;
  struct Row {
    const char* name;
    std::string start;  // after the head, before the endless part
    std::string unit;   // repeated without end
  } rows[] = {
      {"chunk extension", "1;x=", "a"},
      {"extension of a later chunk", "3\r\nabc\r\n5;x=", "a"},
      {"extension of the last chunk", "0;x=", "a"},
      {"chunk size", "", "0"},
      {"trailer section", "3\r\nabc\r\n0\r\n", "X-T: 1\r\n"},
  };
  TestServer server([](Request& request) { return echo(request, 100); });
  for (const auto& row : rows) {
    RawClient client(server.port());
    std::string held = row.start;
    while (held.size() < kLimit - kPiece) held += row.unit;
    held.resize(kLimit - kPiece);
    ASSERT_TRUE(client.send(
        simple_request("POST", "/e", server.port(), "Transfer-Encoding: chunked\r\n") + held))
        << row.name;
    // Just under the limit the handler still waits for the rest.
    EXPECT_FALSE(client.readable(200ms)) << row.name;

    std::string piece;
    while (piece.size() < kPiece) piece += row.unit;
    piece.resize(kPiece);
    std::size_t sent = held.size();
    // Past the limit the answer comes while the client is still sending; a
    // server that buffered on would let this run to its end.
    while (sent < kLimit + 64 * 1024 && !client.readable(20ms)) {
      ASSERT_TRUE(client.send(piece)) << row.name;
      sent += piece.size();
    }
    ASSERT_TRUE(client.readable(5s)) << row.name << ": no answer after " << sent << " bytes";
    auto response = client.read_response();
    ASSERT_TRUE(response) << row.name;
    EXPECT_EQ(response->status, 400) << row.name;
    EXPECT_EQ(response->body, kFramingTooLong) << row.name;
    EXPECT_EQ(response->header("connection"), "close") << row.name;
    EXPECT_TRUE(client.closed_by_server()) << row.name;
  }
}

TEST(Server, ContinueIsSentOnlyWhenTheBodyWillBeRead) {
  TestServer server([](Request& request) -> Awaitable<Response> {
    if (request.path() == "/read") co_return co_await echo(request, 100);
    co_return text_response(401, "no");
  });
  const std::string head_end = "Content-Length: 5\r\nExpect: 100-continue\r\n";

  RawClient reader(server.port());
  // The body is held back until the interim 100 arrives as a head of its own; only then are the 5
  // bytes sent, and the echo returns them.
  ASSERT_TRUE(reader.send(simple_request("POST", "/read", server.port(), head_end)));
  auto interim = reader.read_head();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(reader.send("hello"));
  auto answer = reader.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "hello");

  RawClient refused(server.port());
  // The /refuse handler answers 401 without reading. The 5 announced bytes are never sent or read,
  // and the answer closes the connection.
  ASSERT_TRUE(refused.send(simple_request("POST", "/refuse", server.port(), head_end)));
  auto final_answer = refused.read_response();
  ASSERT_TRUE(final_answer);
  EXPECT_EQ(final_answer->status, 401);  // no 100 Continue came first
  EXPECT_EQ(final_answer->header("connection"), "close");
  EXPECT_TRUE(refused.closed_by_server());
}

TEST(Server, AnUnreadBodyIsNeverParsedAsARequest) {
  TestServer server(target_echo);
  const std::uint16_t port = server.port();
  const std::string smuggled = simple_request("GET", "/smuggled", port);

  // The whole body came with the head: it is skipped and the connection
  // goes on with the real next request.
  RawClient whole(port);
  // The smuggled request is exactly the POST body's announced length, so the server must skip
  // those bytes unread and parse /second next. read_available then shows that no answer for
  // /smuggled ever came.
  ASSERT_TRUE(
      whole.send(simple_request("POST", "/first", port,
                                "Content-Length: " + std::to_string(smuggled.size()) + "\r\n") +
                 smuggled + simple_request("GET", "/second", port)));
  auto first = whole.read_response();
  auto second = whole.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "/first");
  EXPECT_EQ(second->body, "/second");
  EXPECT_EQ(whole.read_available(300ms), "");

  // The body has not all arrived: the answer closes the connection, and
  // what follows is never answered.
  RawClient partial(port);
  // With 100,000 bytes announced, the smuggled request is only the start of the body.
  ASSERT_TRUE(partial.send(simple_request("POST", "/first", port, "Content-Length: 100000\r\n") +
                           smuggled));
  auto only = partial.read_response();
  ASSERT_TRUE(only);
  EXPECT_EQ(only->body, "/first");
  EXPECT_EQ(only->header("connection"), "close");
  auto rest = partial.read_until_close();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "");
}

TEST(Server, AnswersWithoutBody) {
  struct Row {
    const char* name;
    const char* method;
    std::uint16_t status;
    bool handler_sets_length;
    std::optional<std::string> content_length;
  } rows[] = {
      {"HEAD of a GET answer", "HEAD", 200, false, "5"},
      {"204", "GET", 204, false, std::nullopt},
      {"304 keeps the announced length", "GET", 304, true, "42"},
      {"HEAD of a 404", "HEAD", 404, false, "5"},
  };
  // The handler's body is always "hello", so "5" is the length a HEAD answer announces. A 204
  // carries no content-length, and a 304 keeps the 42 the handler set.
  for (const auto& row : rows) {
    TestServer server([&row](Request&) -> Awaitable<Response> {
      Response response = text_response(row.status, "hello");
      if (row.handler_sets_length) response.headers.add("content-length", "42");
      co_return response;
    });
    RawClient client(server.port());
    // The second request shows that no body bytes came after the first head.
    ASSERT_TRUE(client.send(simple_request(row.method, "/", server.port()) +
                            simple_request("GET", "/", server.port())));
    auto response = client.read_response(true);
    ASSERT_TRUE(response) << row.name;
    EXPECT_EQ(response->status, row.status) << row.name;
    EXPECT_EQ(response->header("content-length"), row.content_length) << row.name;
    // Had any body byte followed the first head, this head would not parse; it has the same status
    // because each row's handler always answers alike.
    auto next = client.read_head();
    ASSERT_TRUE(next) << row.name;
    EXPECT_EQ(next->status, row.status) << row.name;
  }
}

TEST(Server, StreamsThatNeedNoBodyAreDroppedUnread) {
  struct Row {
    const char* name;
    const char* method;
    std::uint16_t status;
  } rows[] = {{"HEAD", "HEAD", 200}, {"204", "GET", 204}, {"304", "GET", 304}};
  for (const auto& row : rows) {
    Flag released = make_flag();
    // polls counts how often the server asked the stream for data. For HEAD, 204 and 304 it stays
    // 0, yet released must still become true.
    const auto polls = std::make_shared<std::atomic<int>>(0);
    TestServer server([&](Request&) -> Awaitable<Response> {
      auto stream = std::make_unique<ScriptStream>(std::vector<StreamStep>{data("x")}, released);
      stream->polls = polls;
      co_return stream_response(std::move(stream), row.status);
    });
    RawClient client(server.port());
    ASSERT_TRUE(client.send(simple_request(row.method, "/", server.port())));
    auto response = client.read_response(true);
    ASSERT_TRUE(response) << row.name;
    EXPECT_TRUE(eventually([&] { return released->load(); })) << row.name;
    EXPECT_EQ(polls->load(), 0) << row.name;
  }
}

TEST(Server, StreamFraming) {
  struct Row {
    const char* name;
    std::string request;
    std::vector<StreamStep> steps;
    std::optional<std::uint64_t> exact_length;
    std::optional<std::string> handler_length;  // a content-length the handler relays
    std::optional<std::string> content_length;
    bool chunked;
    std::vector<std::string> chunks;
    std::string body;
    bool stays_open;
  } rows[] = {
      {"unknown length: chunked",
       "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       {data("ab"), data(""), data("cde"), end()},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       true,
       {"ab", "cde"},
       "abcde",
       true},
      {"empty, unknown length",
       "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       {end()},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       true,
       {},
       "",
       true},
      {"length known to the stream",
       "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       {data("ab"), data("cde"), end()},
       5,
       std::nullopt,
       "5",
       false,
       {},
       "abcde",
       true},
      {"length relayed by the handler",
       "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       {data("ab"), data("cde"), end()},
       std::nullopt,
       "5",
       "5",
       false,
       {},
       "abcde",
       true},
      {"malformed relayed length: chunked",
       "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       {data("ab"), end()},
       std::nullopt,
       "5x",
       std::nullopt,
       true,
       {"ab"},
       "ab",
       true},
      {"HTTP/1.0: delimited by the close",
       "GET / HTTP/1.0\r\nHost: h\r\n\r\n",
       {data("ab"), data("cde"), end()},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       false,
       {},
       "abcde",
       false},
  };
  // Each row twice: pieces awaited one by one, and pieces at hand (the
  // first leaves with the head).
  for (const auto& row : rows) {
    for (const bool at_hand : {false, true}) {
      const std::string name = std::string(row.name) + (at_hand ? ", at hand" : ", awaited");
      Flag released = make_flag();
      // Each pass starts its own server and flag, so nothing carries over between the awaited and
      // at-hand runs of a row.
      TestServer server([&](Request&) -> Awaitable<Response> {
        Response response = script_response(row.steps, released, row.exact_length, at_hand);
        // A relayed length that parses, such as "5", is announced as given. One that does not,
        // such as "5x", is dropped and the body goes out chunked.
        if (row.handler_length) response.headers.add("Content-Length", *row.handler_length);
        co_return response;
      });
      RawClient client(server.port());
      ASSERT_TRUE(client.send(row.request)) << name;
      auto response = client.read_response();
      ASSERT_TRUE(response) << name;
      EXPECT_EQ(response->header("content-length"), row.content_length) << name;
      EXPECT_EQ(response->header("transfer-encoding").has_value(), row.chunked) << name;
      // The empty data("") step yields no chunk of its own, because a zero-size chunk would end a
      // chunked body; so "ab" and "cde" are the only chunks.
      EXPECT_EQ(response->chunks, row.chunks) << name;
      EXPECT_EQ(response->body, row.body) << name;
      // With a known length the client may hold every byte before the stream
      // has said it ended.
      EXPECT_TRUE(eventually([&] { return released->load(); })) << name;
      if (row.stays_open) {
        ASSERT_TRUE(client.send(row.request)) << name;
        EXPECT_TRUE(client.read_response()) << name;
      }
    }
  }
}

TEST(Server, ABrokenStreamBreaksTheAnswerOff) {
  struct Row {
    const char* name;
    std::vector<StreamStep> steps;
    std::optional<std::uint64_t> exact_length;
  } rows[] = {
      {"error before any byte", {error()}, std::nullopt},
      {"error item, chunked", {data("ab"), error()}, std::nullopt},
      {"error item, known length", {data("ab"), error()}, 10},
      {"ends short of its length", {data("ab"), end()}, 10},
      {"longer than its length", {data("ab"), data("cdef"), end()}, 3},
      {"first piece longer than its length", {data("abcd"), end()}, 3},
  };
  for (const auto& row : rows) {
    for (const bool at_hand : {false, true}) {
      const std::string name = std::string(row.name) + (at_hand ? ", at hand" : ", awaited");
      Flag released = make_flag();
      TestServer server([&](Request&) -> Awaitable<Response> {
        co_return script_response(row.steps, released, row.exact_length, at_hand);
      });
      RawClient client(server.port());
      ASSERT_TRUE(client.send(simple_request("GET", "/", server.port())));
      // Whether the stream fails, falls short of its length or overruns it, the server breaks off
      // mid-answer, so the client never reads a complete response.
      EXPECT_FALSE(client.read_response()) << name;  // never complete
      EXPECT_TRUE(eventually([&] { return released->load(); })) << name;
    }
  }
}

TEST(Server, EachChunkReachesTheClientBeforeTheNextIsProduced) {
  // Each later chunk is produced only once the client holds the one before:
  // if the server held a chunk back, this would stall until the stream's
  // own time limit and fail.
  std::vector<Flag> gates = {make_flag(), make_flag(), make_flag()};
  Flag released = make_flag();
  TestServer server([&](Request&) -> Awaitable<Response> {
    co_return stream_response(std::make_unique<ScriptStream>(
        std::vector<StreamStep>{data("zero"), gated("one", gates[0]), gated("two", gates[1]),
                                gated("three", gates[2]), end()},
        released));
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.send(simple_request("GET", "/", server.port())));
  // The head is read on its own first so that each later read takes exactly one chunk.
  ASSERT_TRUE(client.read_head());
  const char* expected[] = {"zero", "one", "two", "three"};
  for (int i = 0; i < 4; ++i) {
    auto chunk = client.read_chunk();
    ASSERT_TRUE(chunk) << i;
    EXPECT_EQ(*chunk, expected[i]);
    // Opening gate i lets the next gated step produce its data, only after chunk i has been read
    // here.
    if (i < 3) *gates[static_cast<std::size_t>(i)] = true;
  }
  // An empty string is the final zero-size chunk that ends the body.
  EXPECT_EQ(client.read_chunk(), std::string());
}

TEST(Server, ChunksKeepTheirSpacing) {
  constexpr auto kInterval = 100ms;
  Flag released = make_flag();
  // Each step after the first waits kInterval before yielding, so the pieces are 100 ms apart
  // where they are produced.
  TestServer server([&](Request&) -> Awaitable<Response> {
    co_return stream_response(std::make_unique<ScriptStream>(
        std::vector<StreamStep>{data("a"), data("b", kInterval), data("c", kInterval),
                                data("d", kInterval), end()},
        released));
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.send(simple_request("GET", "/", server.port())));
  ASSERT_TRUE(client.read_head());
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(client.read_chunk());
    arrivals.push_back(std::chrono::steady_clock::now());
  }
  // Bunched chunks would arrive together; a loaded machine may delay one
  // arrival, so only half the interval is required between neighbours.
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    EXPECT_GE(arrivals[i] - arrivals[i - 1], kInterval / 2) << i;
  }
}

TEST(Server, AClientThatLeavesMidStreamReleasesWhatTheBodyHeld) {
  // The test runs once with an orderly close and once with a reset, and the stream must be
  // released either way while its next step waits on a gate that is never opened.
  for (bool reset : {false, true}) {
    Flag released = make_flag();
    Flag never = make_flag();
    TestServer server([&](Request&) -> Awaitable<Response> {
      co_return stream_response(std::make_unique<ScriptStream>(
          std::vector<StreamStep>{data("first"), gated("never", never), end()}, released));
    });
    RawClient client(server.port());
    ASSERT_TRUE(client.send(simple_request("GET", "/", server.port())));
    ASSERT_TRUE(client.read_head());
    ASSERT_EQ(client.read_chunk(), "first");
    EXPECT_FALSE(released->load());
    if (reset) {
      client.reset();
    } else {
      client.close();
    }
    // Released while the stream still waits for data it will never get.
    EXPECT_TRUE(eventually([&] { return released->load(); })) << "reset " << reset;
  }
}

TEST(Server, AClientThatLeavesCancelsOnlyAHandlerThatAsksForIt) {
  for (bool cancel : {true, false}) {
    Flag cancelled = make_flag();
    Flag completed = make_flag();
    TestServer server([&](Request& request) -> Awaitable<Response> {
      request.set_cancel_on_disconnect(cancel);
      try {
        // With cancel on, the 60 s sleep can only end early through cancellation after the client
        // leaves. With it off, the 500 ms sleep runs out after the close and the handler
        // completes.
        co_await sleep_for(cancel ? 60s : 500ms);
      } catch (const boost::system::system_error&) {
        *cancelled = true;
        // Rethrowing lets the cancellation end the handler instead of turning it into an answer.
        throw;
      }
      *completed = true;
      co_return text_response(200, "done");
    });
    RawClient client(server.port());
    ASSERT_TRUE(client.send(simple_request("GET", "/", server.port())));
    // The 50 ms pause gives the server time to start the handler before the client leaves.
    std::this_thread::sleep_for(50ms);
    client.close();
    if (cancel) {
      EXPECT_TRUE(eventually([&] { return cancelled->load(); }));
    } else {
      EXPECT_TRUE(eventually([&] { return completed->load(); }));
      EXPECT_FALSE(cancelled->load());
    }
  }
}

TEST(Server, ShutdownClosesIdleConnectionsAndWaitsForOpenStreams) {
  Flag gate = make_flag();
  Flag released = make_flag();
  TestServer server([&](Request& request) -> Awaitable<Response> {
    if (request.path() == "/stream") {
      co_return stream_response(std::make_unique<ScriptStream>(
          std::vector<StreamStep>{data("first"), gated("last", gate), end()}, released));
    }
    co_return text_response(200, "ok");
  });
  const std::uint16_t port = server.port();

  RawClient idle(port);
  ASSERT_TRUE(idle.send(simple_request("GET", "/", port)));
  ASSERT_TRUE(idle.read_response());
  RawClient streaming(port);
  ASSERT_TRUE(streaming.send(simple_request("GET", "/stream", port)));
  ASSERT_TRUE(streaming.read_head());
  ASSERT_EQ(streaming.read_chunk(), "first");

  // After shutdown the idle kept-alive connection is closed and new connections fail or are closed
  // at once. The server keeps running, however, while the stream waits at its gate.
  server.shutdown();
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(eventually([&] {
    // Each probe opens a new connection with a 2 s limit; it counts when the connection fails or
    // the server closes it right away.
    RawClient late(port, 2s);
    return !late.connected() || late.closed_by_server();
  }));
  // wait_stopped still returning false after 300 ms shows that the open stream keeps the server
  // alive.
  EXPECT_FALSE(server.wait_stopped(300ms));
  EXPECT_FALSE(released->load());

  *gate = true;
  // With the gate open, the stream sends "last" and ends. Only then does the server close the
  // connection, stop and release the stream.
  EXPECT_EQ(streaming.read_chunk(), "last");
  EXPECT_EQ(streaming.read_chunk(), std::string());
  EXPECT_TRUE(streaming.closed_by_server());
  EXPECT_TRUE(server.wait_stopped(10s));
  EXPECT_TRUE(released->load());
}

TEST(Server, StalledClientsRunIntoDeadlines) {
  ServerOptions options;
  // Both limits are 300 ms, so every stall below ends well within the 2 s bound checked for the
  // kept connection.
  options.head_timeout = 300ms;
  options.io_timeout = 300ms;
  std::mutex mutex;
  std::optional<std::string> body_error;
  TestServer server(
      [&](Request& request) -> Awaitable<Response> {
        std::string body;
        auto read = co_await read_body(request.body(), body, 100);
        // The mutex guards body_error, which the handler writes on the server's thread and the
        // test thread reads inside eventually.
        std::lock_guard lock(mutex);
        // An empty string records a read that succeeded, so only the expected failure message ends
        // the wait.
        body_error = read ? "" : read.error().message;
        co_return text_response(400, "late");
      },
      options);

  RawClient partial_head(server.port());
  // The head lacks its closing blank line, so it never completes and the head deadline closes the
  // connection.
  ASSERT_TRUE(partial_head.send("GET / HTTP/1.1\r\nHost: h\r\n"));
  EXPECT_TRUE(partial_head.closed_by_server());

  RawClient idle(server.port());
  // A connection that sends nothing at all is closed by the same deadline.
  EXPECT_TRUE(idle.closed_by_server());

  // The deadline of a later request on a kept connection counts from that
  // request, and holds as well.
  RawClient kept(server.port());
  ASSERT_TRUE(kept.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(kept.read_response());
  // 200 ms of idle plus the stall that follows exceeds 300 ms in total, so the time check shows
  // the connection still closes promptly after the second, unfinished head.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(kept.send("GET / HTTP/1.1\r\nHost: h\r\n"));
  const auto stalled = std::chrono::steady_clock::now();
  EXPECT_TRUE(kept.closed_by_server());
  EXPECT_LT(std::chrono::steady_clock::now() - stalled, 2s);

  // A body that stops coming fails the handler's read, and the connection,
  // whose client no longer keeps up, is closed.
  RawClient partial_body(server.port());
  ASSERT_TRUE(partial_body.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(partial_body.closed_by_server());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return body_error == "the client sent no body data within the time limit";
  }));
}

TEST(Server, TheServerOwnsTheFramingAndDropsFieldsThatWouldSplitTheHead) {
  TestServer server([](Request&) -> Awaitable<Response> {
    Response response = text_response(200, "abc");
    response.headers.add("Content-Length", "999");
    response.headers.add("Transfer-Encoding", "chunked");
    response.headers.add("Connection", "close");
    response.headers.add("x-split", "a\r\nx-injected: 1");
    response.headers.add("bad name", "v");
    response.headers.add("x-good", "ok");
    co_return response;
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.send(simple_request("GET", "/", server.port())));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  // The handler's Content-Length 999, Transfer-Encoding and Connection fields give way to framing
  // the server derives from the 3-byte body. The value holding CRLF and the name holding a space
  // are dropped, and only x-good passes through.
  EXPECT_EQ(response->header("content-length"), "3");
  EXPECT_EQ(response->count("transfer-encoding"), 0u);
  EXPECT_EQ(response->count("connection"), 0u);
  EXPECT_EQ(response->count("x-split"), 0u);
  EXPECT_EQ(response->count("x-injected"), 0u);
  EXPECT_EQ(response->header("x-good"), "ok");
  EXPECT_EQ(response->body, "abc");
}

// Connections go to the loops in turn and stay there: their handlers run on
// their loop, every request of a kept-alive connection on the same one.
TEST(Server, ConnectionsAreSpreadOverTheLoopsGiven) {
  asio::io_context acceptor_context;
  std::array<asio::io_context, 2> loops;
  // The handlers run on the two loops' executors while the acceptor runs on its own context; the
  // work guards keep both loops running while no connection is open.
  std::vector<asio::any_io_executor> executors = {loops[0].get_executor(), loops[1].get_executor()};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work = {
      asio::make_work_guard(loops[0]), asio::make_work_guard(loops[1])};

  // Port 0 lets the system choose a free port, which is read back for the clients.
  asio::ip::tcp::acceptor acceptor(acceptor_context, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  Server server(
      std::move(acceptor),
      [&](Request&) -> Awaitable<Response> {
        // The handler finds the loop that runs it by comparing the address of its executor's
        // execution context with each loop.
        const auto& context =
            asio::query(co_await asio::this_coro::executor, asio::execution::context);
        std::string served_by = "none";
        for (std::size_t i = 0; i < loops.size(); ++i) {
          if (&context == &loops[i]) served_by = std::to_string(i);
        }
        co_return text_response(200, served_by);
      },
      {}, executors);
  std::atomic<bool> stopped = false;
  // The completion handler fires when run() ends after shutdown and sets stopped, which the test
  // waits for at the end.
  asio::co_spawn(acceptor_context, server.run(), [&](std::exception_ptr) { stopped = true; });
  std::vector<std::thread> threads;
  threads.emplace_back([&] { acceptor_context.run(); });
  for (auto& loop : loops) threads.emplace_back([&loop] { loop.run(); });

  std::vector<std::string> served;
  for (int connection = 0; connection < 4; ++connection) {
    RawClient client(port);
    std::string first;
    for (int request = 0; request < 2; ++request) {
      ASSERT_TRUE(client.send(simple_request("GET", "/", port)));
      auto response = client.read_response();
      ASSERT_TRUE(response);
      if (request == 0) first = response->body;
      EXPECT_EQ(response->body, first) << "connection " << connection;
    }
    served.push_back(first);
  }
  // The four connections alternate between the loops, beginning with loop 1, and both requests of
  // each connection are answered on the same loop.
  EXPECT_EQ(served, (std::vector<std::string>{"1", "0", "1", "0"}));

  server.shutdown();
  EXPECT_TRUE(eventually([&] { return stopped.load(); }));
  // Dropping the guards lets each loop's run() return once its work is done, and stopping the
  // acceptor context ends its thread, so every join returns.
  for (auto& guard : work) guard.reset();
  acceptor_context.stop();
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace vlq::http
