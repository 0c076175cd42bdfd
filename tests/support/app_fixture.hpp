#pragma once
// AppFixture: the whole application as the program serves it, on an
// ephemeral port, with a real settings store in a temporary data directory,
// an in-memory vault, a blocking pool and the HTTP client running on the
// server's own context. Requests carry Host "127.0.0.1:18763" (the state's
// port) and, for the setup API, kToken.

#include "app/routes.hpp"
#include "base/constants.hpp"
#include "http/client/client.hpp"
#include "store/open_store.hpp"
#include "support/fake_vault.hpp"
#include "support/raw_client.hpp"
#include "support/script_stream.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

namespace vlq::test {

inline const std::string kToken = "q0sF2Gk8zR1tV5wXyA3bC7dE9fH4jL6mN8pQ0rS2uW4";
inline const std::string kLocalSecret(64, 'c');

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store =
        open_store(dir_.path() / "data", std::nullopt, vault_, pool_.get_executor(), pool_);
    ASSERT_TRUE(store) << store.error().message;
    state_ = std::make_shared<AppState>();
    state_->port = DEFAULT_PORT;
    state_->ui_token = SecretString(kToken);
    state_->local_client_secret = SecretString(kLocalSecret);
    state_->store = std::move(*store);
    state_->routing =
        std::make_unique<RoutingClient>(std::string(SERVICE_BASE_URL), false, pool_.get_executor());
    state_->vault = &vault_;
    state_->blocking_pool = &pool_;
    app_ = std::make_unique<TestServer>([this](http::Request& r) { return app_handler_(r); });
    auto client = http::HttpClient::create(app_->context().get_executor());
    ASSERT_TRUE(client);
    state_->routing->http_clients.add(app_->context().get_executor(), std::move(*client));
    app_handler_ = serve_router(std::make_shared<const Router>(build_router(state_)));
  }

  // Every relayed body has ended (its permit is back) and every blocking job
  // is over before the server stops: a job's completion holds on to the
  // server's context until its thread lets go. The state, whose client runs
  // on that context, is released before the context goes.
  void TearDown() override {
    if (state_) {
      EXPECT_TRUE(eventually([&] { return state_->routing->gateway_permits.available() == 32; }));
    }
    pool_.join();
    if (app_) app_->stop();
    app_handler_ = nullptr;
    state_.reset();
    app_.reset();
  }

  std::uint16_t app_port() const { return app_->port(); }

  // Routes hosted traffic to `base` as an explicit loopback test gateway
  // (a fake hosted service's origin) with `limits` and a fresh session
  // cache, through a client on the server's own loop.
  void aim_routing_at(std::string base, HostedLimits limits = {}) {
    state_->routing =
        std::make_unique<RoutingClient>(std::move(base), true, pool_.get_executor(), limits);
    auto client = http::HttpClient::create(app_->context().get_executor());
    ASSERT_TRUE(client);
    state_->routing->http_clients.add(app_->context().get_executor(), std::move(*client));
  }

  // A coding client's request to a gateway route, with the local client
  // secret as bearer unless `auth` says otherwise ("" for none).
  static std::string gateway_request(const std::string& method, const std::string& target,
                                     const std::string& body = "", const std::string& extra = "",
                                     const std::string& auth = "Bearer " + kLocalSecret) {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:18763\r\n";
    if (!auth.empty()) r += "Authorization: " + auth + "\r\n";
    r += extra;
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return r;
  }
  // Sends a raw request on its own connection and reads the answer.
  test::RawResponse call(const std::string& raw) {
    test::RawClient client(app_port(), std::chrono::seconds(20));
    client.send(raw);
    auto response = client.read_response(raw.starts_with("HEAD "));
    EXPECT_TRUE(response.has_value());
    return response.value_or(test::RawResponse{});
  }

  // Sends `raw` twice on one connection, where the upstream answers with
  // answer_framed_both_ways(): each answer arrives whole, framed by the
  // server, with the upstream's other fields and no Content-Length.
  void expect_framed_both_ways_relayed_whole(const std::string& raw) {
    test::RawClient client(app_port());
    for (int i = 0; i < 2; ++i) {
      client.send(raw);
      const auto answer = client.read_response();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, "hello world");
      EXPECT_EQ(answer->count("content-length"), 0u);
      EXPECT_EQ(answer->header("content-type"), "text/plain");
    }
  }

  // A setup-API request with the setup token, answered on its own connection.
  test::RawResponse api(const std::string& method, const std::string& path,
                        const std::string& body = "",
                        const std::string& content_type = "application/json") {
    test::RawClient client(app_port());
    std::string request = method + " " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1:18763\r\nX-Vlq-Ui-Token: " + kToken +
                          "\r\nConnection: close\r\n";
    if (!content_type.empty()) request += "Content-Type: " + content_type + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    client.send(request);
    auto response = client.read_response();
    EXPECT_TRUE(response.has_value()) << method << " " << path;
    return response.value_or(test::RawResponse{});
  }
  test::RawResponse save_local(const std::string& body) { return api("POST", "/api/local", body); }
  std::shared_ptr<const Settings> settings() { return snapshot_settings(*state_->store); }
  // Saves settings as a settings writer does (under the store lock, on a
  // copy, committed) without going through a route: for what no route of
  // this program saves yet.
  void commit_settings_change(const std::function<void(Settings&)>& change) {
    auto save = [&](Store& store) -> Task<void> {
      Store::Locked locked = co_await store.lock();
      Settings copy = clone_settings(locked.state().settings);
      change(copy);
      auto committed = co_await commit_locked(locked, std::move(copy));
      EXPECT_TRUE(committed) << committed.error().message;
    };
    boost::asio::co_spawn(pool_, save(*state_->store), boost::asio::use_future).get();
  }
  // Whether the store lock can be taken within `limit` while the caller
  // waits (from a vault call, say): false when something holds it across
  // the wait, in which case the attempt stays queued and takes and releases
  // the lock once it is let go.
  bool store_lock_free(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto take = [](Store& store) -> Task<void> { (void)co_await store.lock(); };
    auto taken = boost::asio::co_spawn(pool_, take(*state_->store), boost::asio::use_future);
    return taken.wait_for(limit) == std::future_status::ready;
  }
  static std::string error(std::string_view message) {
    return R"({"error":")" + std::string(message) + R"("})";
  }

  test::TempDir dir_;
  test::ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.path().string()};
  test::FakeVault vault_;
  boost::asio::thread_pool pool_{4};
  std::shared_ptr<AppState> state_;
  http::Handler app_handler_;
  std::unique_ptr<TestServer> app_;
};

}  // namespace vlq::test
