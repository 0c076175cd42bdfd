#include "hosted/session_cache.hpp"

#include "base/constants.hpp"
#include "hosted/routing_client.hpp"
#include "store/credential_store.hpp"
#include "store/vault_tasks.hpp"
#include "support/fake_hosted_service.hpp"
#include "support/fake_vault.hpp"
#include "support/fixed_texts.hpp"
#include "support/routing_loop.hpp"
#include "support/table_row.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace vlq {
namespace {

namespace fixed = test::fixed;

using namespace std::chrono_literals;
using test::FakeHostedService;
using test::HostedEndpoint;
using test::ScriptedAnswer;
using Clock = std::chrono::steady_clock;

const std::string kAccount = "vq_" + std::string(40, 'a');
const std::string kNvidiaKey = "nvapi-" + std::string(30, 'n');
const std::string kCerebrasKey = "csk-" + std::string(30, 'c');

Binding binding(std::string_view provider_id, std::string_view origin) {
  auto made = new_credential_binding(provider_id, origin);
  EXPECT_TRUE(made);
  return *made;
}

// The cache on a clock the test moves, in front of the fake hosted service
// and an in-memory vault holding the two provider keys.
class SessionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hosted_.add_account(kAccount, "tenant-1", "conn-1");
    hosted_.set_server_time(1'800'000'000);
    loop_.aim(hosted_.origin());
    cache_ = std::make_unique<SessionCache>(loop_.executor(), [this] { return now_.load(); });
    put_key(nvidia_, kNvidiaKey);
    put_key(cerebras_, kCerebrasKey);
  }
  void TearDown() override {
    cache_.reset();
    pool_.join();
  }

  void put_key(const Binding& key, const std::string& secret) {
    ASSERT_TRUE(create_vault_credential(vault_, key, SecretString(secret)));
  }
  void advance(std::chrono::milliseconds by) { now_ = now_.load() + by; }

  template <class T>
  T run(Task<T> task) {
    return loop_.run(std::move(task));
  }

  Result<SecretString, ProviderGatewayError> envelope(HostedProvider provider,
                                                      const Binding& account) {
    const Binding& key = provider == HostedProvider::nvidia ? nvidia_ : cerebras_;
    return run(cache_->envelope_for(loop_.routing(), VaultAccess{&vault_, &pool_}, account,
                                    kAccount, provider, key));
  }
  std::string nvidia() {
    auto e = envelope(HostedProvider::nvidia, account_);
    EXPECT_TRUE(e) << e.error().message;
    return e ? std::string(e->view()) : std::string();
  }
  std::string cerebras() {
    auto e = envelope(HostedProvider::cerebras, account_);
    EXPECT_TRUE(e) << e.error().message;
    return e ? std::string(e->view()) : std::string();
  }
  std::size_t fetches() const { return hosted_.requests(HostedEndpoint::account_session).size(); }
  int vault_reads() const { return vault_.calls(test::VaultOp::read); }

  FakeHostedService hosted_;
  test::FakeVault vault_;
  boost::asio::thread_pool pool_{2};
  test::RoutingLoop loop_;
  std::atomic<Clock::time_point> now_{Clock::time_point() + 1000h};
  std::unique_ptr<SessionCache> cache_;
  Binding account_ = binding("compatible", "https://connect.velquist.example");
  Binding nvidia_ = binding("nvidia", NVIDIA_API_ORIGIN);
  Binding cerebras_ = binding("compatible", CEREBRAS_API_ORIGIN);
};

TEST_F(SessionCacheTest, SessionAndEnvelopeAgesDecideReuse) {
  struct Row {
    const char* name;
    std::chrono::milliseconds after;  // since the first request, on the cache's clock
    std::size_t fetches;              // session fetches in all, the first included
    bool same_envelope;
  };
  const Row rows[] = {
      {"29.9 s: both reused", 29'999ms, 1, true},
      {"30 s: new session, same key, envelope kept", 30'000ms, 2, true},
      {"269.9 s: envelope still reused", 269'999ms, 2, true},
      {"270 s: envelope resealed", 270'000ms, 2, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hosted_.reset();
    hosted_.add_account(kAccount, "tenant-1", "conn-1");
    run(cache_->clear());
    const int reads = vault_reads();
    const std::string first = nvidia();
    advance(row.after);
    const std::string second = nvidia();
    EXPECT_EQ(fetches(), row.fetches);
    EXPECT_EQ(first == second, row.same_envelope);
    EXPECT_EQ(vault_reads() - reads, row.same_envelope ? 1 : 2);
  }
}

// An envelope sealed while a session is cached is issued at the session's
// server_time plus the session's age in whole seconds, never at the
// server_time alone.
TEST_F(SessionCacheTest, AnEnvelopeIsIssuedAtTheSessionsTimePlusItsAge) {
  const test::Row<std::chrono::milliseconds, std::int64_t> rows[] = {
      {"at once", 0ms, 0},
      {"10.9 s after the fetch", 10'900ms, 10},
      {"29.999 s after the fetch", 29'999ms, 29},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    hosted_.reset();
    hosted_.add_account(kAccount, "tenant-1", "conn-1");
    hosted_.set_server_time(1'800'000'000);
    run(cache_->clear());
    (void)nvidia();  // fetches the session now
    advance(row.input);
    const auto claims = hosted_.claims_of(cerebras());
    ASSERT_TRUE(claims);
    const std::string iat = R"("iat":)" + std::to_string(1'800'000'000 + row.expected) + ",";
    EXPECT_NE(std::string(claims->view()).find(iat), std::string::npos) << iat;
    EXPECT_EQ(fetches(), 1u) << "the cached session served the seal";
  }
}

TEST_F(SessionCacheTest, ChangesOfKeyAccountOrProviderKeyDropWhatTheyInvalidate) {
  const std::string nvidia_first = nvidia();
  const std::string cerebras_first = cerebras();
  ASSERT_EQ(fetches(), 1u);

  // A new NVIDIA key entry reseals NVIDIA only.
  nvidia_ = binding("nvidia", NVIDIA_API_ORIGIN);
  put_key(nvidia_, kNvidiaKey);
  const std::string nvidia_second = nvidia();
  EXPECT_NE(nvidia_second, nvidia_first);
  EXPECT_EQ(cerebras(), cerebras_first);

  // A refetched session announcing another key drops every envelope.
  hosted_.rotate_key();
  advance(30s);
  EXPECT_NE(nvidia(), nvidia_second);
  EXPECT_NE(cerebras(), cerebras_first);
  EXPECT_EQ(fetches(), 2u);

  // A new account entry fetches at once, however fresh the session, and
  // drops every envelope.
  const std::string cerebras_third = cerebras();
  account_ = binding("compatible", "https://connect.velquist.example");
  EXPECT_NE(cerebras(), cerebras_third);
  EXPECT_EQ(fetches(), 3u);
}

TEST_F(SessionCacheTest, AFailedFetchKeepsTheStaleSessionAndItsEnvelopes) {
  const std::string first = nvidia();
  advance(40s);
  hosted_.script(HostedEndpoint::account_session, [] {
    ScriptedAnswer a = ScriptedAnswer::json(503, "{}");
    a.headers.emplace_back("retry-after", "7");
    return a;
  }());
  auto failed = envelope(HostedProvider::nvidia, account_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 503);
  EXPECT_EQ(failed.error().retry_after, "7");
  // The next request fetches again; the key did not change, so the
  // envelope sealed before is still the one in use.
  EXPECT_EQ(nvidia(), first);
  EXPECT_EQ(fetches(), 3u);
}

TEST_F(SessionCacheTest, ProviderKeyAndSealFailuresHaveTheirOwnAnswers) {
  ASSERT_TRUE(delete_vault_credential(vault_, nvidia_));
  auto missing = envelope(HostedProvider::nvidia, account_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 401);
  EXPECT_EQ(missing.error().message, fixed::kProviderKeyUnavailableMessage);
  EXPECT_FALSE(missing.error().retry_after);

  // A key the sealer refuses (too short for a provider key) is a seal failure.
  nvidia_ = binding("nvidia", NVIDIA_API_ORIGIN);
  put_key(nvidia_, "short");
  auto unsealed = envelope(HostedProvider::nvidia, account_);
  ASSERT_FALSE(unsealed);
  EXPECT_EQ(unsealed.error().status, 502);
  EXPECT_EQ(unsealed.error().message, fixed::kEnvelopeSealFailedMessage);
  // The session fetched on the way is kept.
  EXPECT_EQ(fetches(), 1u);
}

TEST_F(SessionCacheTest, ConcurrentFirstRequestsShareOneFetchAndOneVaultRead) {
  vault_.set_call_duration(50ms);
  const int reads = vault_reads();
  auto first = boost::asio::co_spawn(
      loop_.executor(),
      cache_->envelope_for(loop_.routing(), VaultAccess{&vault_, &pool_}, account_, kAccount,
                           HostedProvider::nvidia, nvidia_),
      boost::asio::use_future);
  auto second = boost::asio::co_spawn(
      loop_.executor(),
      cache_->envelope_for(loop_.routing(), VaultAccess{&vault_, &pool_}, account_, kAccount,
                           HostedProvider::nvidia, nvidia_),
      boost::asio::use_future);
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->view(), b->view());
  EXPECT_EQ(fetches(), 1u);
  EXPECT_EQ(vault_reads() - reads, 1);
}

TEST_F(SessionCacheTest, ResetAfterARefusalEmptiesTheCacheAndFetchesOnce) {
  const std::string first = nvidia();
  run(cache_->reset_after_refusal(loop_.routing(), kAccount));
  EXPECT_EQ(fetches(), 2u);
  // The session it fetched is not kept: the next request fetches again.
  EXPECT_NE(nvidia(), first);
  EXPECT_EQ(fetches(), 3u);

  // clear() leaves nothing either, and is harmless on an empty cache.
  run(cache_->clear());
  run(cache_->clear());
  (void)nvidia();
  EXPECT_EQ(fetches(), 4u);
}

}  // namespace
}  // namespace vlq
