/*
 * Tests three runtime pieces on a test TaskRunner. AsyncMutex admits one coroutine at a time in
 * the order they asked, and lets a guard give the lock up before it goes out of scope.
 * run_blocking returns a job's result as an optional and gives nullopt when the job throws.
 * GatewayPermits hands out a fixed number of permits without waiting and counts them back when
 * they are released.
 */
#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/permits.hpp"

#include "support/run_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace vlq {
namespace {

using namespace std::chrono_literals;

// Holds the lock across a 5 ms timer wait, so the other coroutines must be kept out while it
// sleeps; letting them in would put their "in" entries between this one's "in" and "out".
Task<void> hold_and_record(AsyncMutex& mutex, std::vector<std::string>& log, std::string name) {
  AsyncMutex::Guard guard = co_await mutex.lock();
  log.push_back(name + " in");
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 5ms);
  co_await timer.async_wait(boost::asio::use_awaitable);
  log.push_back(name + " out");
}

TEST(AsyncMutex, OneHolderAtATimeInArrivalOrder) {
  test::TaskRunner runner;
  AsyncMutex mutex(runner.executor());
  std::vector<std::string> log;
  for (const char* name : {"a", "b", "c"}) {
    // All three are spawned in the order a, b, c and ask for the lock before any timer fires, so
    // the log shows the order in which they arrived.
    boost::asio::co_spawn(runner.io(), hold_and_record(mutex, log, name), boost::asio::detached);
  }
  // run() returns only once all three coroutines have finished and no work is left.
  runner.io().run();
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
}

TEST(AsyncMutex, AGuardReleasedEarlyLetsTheNextIn) {
  test::TaskRunner runner;
  AsyncMutex mutex(runner.executor());
  auto first = [](AsyncMutex& m) -> Task<bool> {
    AsyncMutex::Guard g = co_await m.lock();
    g.unlock();
    AsyncMutex::Guard again = co_await m.lock();  // would wait forever if still held
    co_return again.owns_lock() && !g.owns_lock();
  };
  EXPECT_TRUE(runner.run(first(mutex)));
}

TEST(RunBlocking, ResultsAndJoinFailures) {
  test::TaskRunner runner;
  auto value = [](BlockingPool& pool) -> Task<std::optional<std::string>> {
    auto job = [] { return std::string("done"); };
    co_return co_await run_blocking(pool, std::move(job));
  };
  EXPECT_EQ(runner.run(value(runner.pool())), std::optional<std::string>("done"));

  auto throwing = [](BlockingPool& pool) -> Task<std::optional<int>> {
    auto job = []() -> int { throw std::runtime_error("abnormal end"); };
    co_return co_await run_blocking(pool, std::move(job));
  };
  // The exception does not escape run_blocking; it turns into an empty result.
  EXPECT_EQ(runner.run(throwing(runner.pool())), std::nullopt);
}

TEST(GatewayPermits, TakenWithoutWaitingAndGivenBackOnRelease) {
  GatewayPermits permits(2);
  auto a = permits.try_take();
  auto b = permits.try_take();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(permits.try_take());
  {
    // The slot stays taken while moved lives; it frees only when moved is destroyed at the closing
    // brace.
    GatewayPermits::Permit moved = std::move(*a);  // the owner changes, the slot does not
    EXPECT_FALSE(permits.try_take());
  }
  auto c = permits.try_take();
  EXPECT_TRUE(c);
  b->release();
  b->release();  // once only
  // Capacity 2: a's slot went back when moved died and c took it, then b was returned once, which
  // leaves 1.
  EXPECT_EQ(permits.available(), 1);
}

}  // namespace
}  // namespace vlq
