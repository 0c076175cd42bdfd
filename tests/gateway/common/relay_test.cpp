#include "gateway/common/relay.hpp"

#include "support/fake_upstream.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <string>
#include <vector>

namespace vlq {
namespace {

using test::FakeUpstream;
using test::RecordedRequest;
using test::Script;
using test::Step;

Task<http::Response> exchange(http::HttpClient& client, http::ClientRequest request,
                              GatewayPermits::Permit permit) {
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return http::Response::empty(599);
  co_return relay_response(std::move(*sent), std::move(permit));
}

// The relayed answer of one upstream exchange, with the permit it holds.
class RelayTest : public ::testing::Test {
 protected:
  http::Response relay(FakeUpstream& upstream) {
    auto client = http::HttpClient::create(runner_.executor());
    EXPECT_TRUE(client);
    client_ = std::make_unique<http::HttpClient>(std::move(*client));
    auto permit = permits_.try_take();
    EXPECT_TRUE(permit);
    http::ClientRequest request;
    request.method = "GET";
    request.url = upstream.url("/v1/models");
    request.total_limit = std::chrono::seconds(20);
    http::Response response = run(exchange(*client_, std::move(request), std::move(*permit)));
    EXPECT_NE(response.status, 599);
    return response;
  }

  // Pulls the body to its end or its error; `seen` gets the data.
  http::BodyChunk::Kind drain(http::Response& response, std::string& seen) {
    http::BodyStream* stream = response.body.stream_ptr();
    EXPECT_NE(stream, nullptr);
    for (;;) {
      http::BodyChunk chunk = run(stream->next());
      if (chunk.kind != http::BodyChunk::Kind::data) return chunk.kind;
      seen.append(chunk.bytes);
    }
  }

  // Runs the loop until `task` is done, not until the loop is idle: the
  // client keeps its connections and timers registered.
  template <class T>
  T run(Task<T> task) {
    auto future = boost::asio::co_spawn(runner_.io(), std::move(task), boost::asio::use_future);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      runner_.io().restart();
      runner_.io().run_one();
    }
    return future.get();
  }

  test::TaskRunner runner_;
  GatewayPermits permits_{2};
  std::unique_ptr<http::HttpClient> client_;
};

TEST_F(RelayTest, StatusHeadersAndBodyAsTheyCame) {
  FakeUpstream upstream([](const RecordedRequest&) -> Script {
    return {Step::write(test::response_head(418, {{"Content-Length", "5"},
                                                  {"X-One", "1"},
                                                  {"Set-Cookie", "a=1"},
                                                  {"Connection", "keep-alive"},
                                                  {"Keep-Alive", "timeout=5"},
                                                  {"X-One", "2"},
                                                  {"Proxy-Authenticate", "Basic"},
                                                  {"Content-Encoding", "gzip"}}) +
                        "hello")};
  });
  http::Response response = relay(upstream);
  EXPECT_EQ(response.status, 418);
  std::vector<std::pair<std::string, std::string>> relayed;
  for (const auto field : response.headers) relayed.emplace_back(field.name, field.value);
  EXPECT_EQ(
      relayed,
      (std::vector<std::pair<std::string, std::string>>{
          {"content-length", "5"}, {"x-one", "1"}, {"x-one", "2"}, {"content-encoding", "gzip"}}));
  EXPECT_EQ(permits_.available(), 1);
  std::string body;
  EXPECT_EQ(drain(response, body), http::BodyChunk::Kind::end);
  EXPECT_EQ(body, "hello");
  // Back at the end of the upstream body, while the answer still exists.
  EXPECT_EQ(permits_.available(), 2);
}

// The body of an answer framed both ways is read by its coding; the
// content-length beside it says nothing true of what is relayed.
TEST_F(RelayTest, AContentLengthBesideATransferCodingIsNotRelayed) {
  FakeUpstream upstream([](const RecordedRequest&) { return test::answer_framed_both_ways(); });
  http::Response response = relay(upstream);
  std::vector<std::pair<std::string, std::string>> relayed;
  for (const auto field : response.headers) relayed.emplace_back(field.name, field.value);
  EXPECT_EQ(relayed,
            (std::vector<std::pair<std::string, std::string>>{{"content-type", "text/plain"}}));
  std::string body;
  EXPECT_EQ(drain(response, body), http::BodyChunk::Kind::end);
  EXPECT_EQ(body, "hello world");
}

TEST_F(RelayTest, ABrokenBodyBreaksOffAndGivesThePermitBack) {
  FakeUpstream upstream([](const RecordedRequest&) -> Script {
    return {Step::write(test::response_head(200, {{"Content-Length", "10"}}) + "abc"),
            Step::close()};
  });
  http::Response response = relay(upstream);
  std::string body;
  EXPECT_EQ(drain(response, body), http::BodyChunk::Kind::error);
  EXPECT_EQ(body, "abc");
  EXPECT_EQ(permits_.available(), 2);
}

TEST_F(RelayTest, ADroppedAnswerGivesThePermitBack) {
  FakeUpstream upstream([](const RecordedRequest&) -> Script {
    return {Step::write(test::response_head(200, {{"Content-Length", "10"}}) + "abc"),
            Step::hold()};
  });
  {
    http::Response response = relay(upstream);
    EXPECT_EQ(permits_.available(), 1);
  }
  EXPECT_EQ(permits_.available(), 2);
  // The transfer ends with the answer: its connection is closed.
  bool closed = false;
  for (int i = 0; i < 500 && !closed; ++i) {
    runner_.io().restart();
    runner_.io().poll();
    closed = upstream.wait_for_client_closes(1, std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace vlq
