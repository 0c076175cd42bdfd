#include "runtime/event_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#if defined(__linux__)
#include <sys/resource.h>
#include <time.h>
#endif

namespace vlq {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Work that comes while the loop sleeps runs on the loop's thread, and a
// stop ends it, with a spin and without.
TEST(EventLoop, RunsWorkThatComesWhileItSleepsUntilStopped) {
  for (const auto spin : {0us, 50us}) {
    SCOPED_TRACE(spin.count());
    asio::io_context io(1);
    auto work = asio::make_work_guard(io);
    std::promise<void> ended;
    std::thread loop([&] {
      run_event_loop(io, spin);
      ended.set_value();
    });
    std::this_thread::sleep_for(20ms);  // long past the spin: asleep
    std::promise<std::thread::id> ran;
    asio::post(io, [&] { ran.set_value(std::this_thread::get_id()); });
    auto on = ran.get_future();
    const bool done = on.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(done) << "the posted work did not run";
    if (done) {
      EXPECT_EQ(on.get(), loop.get_id());
    }
    io.stop();
    EXPECT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
    loop.join();
  }
}

// As run() does, the loop ends once it has no work left, after running
// what was posted, also what handlers posted.
TEST(EventLoop, EndsWhenItsWorkIsDone) {
  asio::io_context io(1);
  int ran = 0;
  asio::post(io, [&] {
    ++ran;
    asio::post(io, [&] { ++ran; });
  });
  run_event_loop(io, 50us);
  EXPECT_EQ(ran, 2);
  EXPECT_TRUE(io.stopped());
}

// Spinning is worth it while at least half of the last 16 idle spells
// ended within twice the spin.
TEST(SpinGauge, FollowsTheRecentIdleSpells) {
  SpinGauge gauge(50us);
  EXPECT_TRUE(gauge.worth_spinning());  // until the loop has a record
  for (int i = 0; i < 8; ++i) gauge.record(101us);
  EXPECT_TRUE(gauge.worth_spinning());  // 8 of 16 short
  gauge.record(101us);
  EXPECT_FALSE(gauge.worth_spinning());
  // The 7 short spells left in the record age out first; the 8th short
  // one that follows makes half again.
  for (int i = 0; i < 7; ++i) gauge.record(100us);
  EXPECT_FALSE(gauge.worth_spinning());
  gauge.record(100us);
  EXPECT_TRUE(gauge.worth_spinning());
}

#if defined(__linux__)
std::chrono::nanoseconds thread_cpu_time() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// What `read` gives on `loop`'s thread.
template <typename T>
T read_on_loop(asio::io_context& loop, T (*read)()) {
  auto result = std::make_shared<std::promise<T>>();
  asio::post(loop, [result, read] { result->set_value(read()); });
  auto value = result->get_future();
  if (value.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the loop does not run";
    return {};
  }
  return value.get();
}

// The processor time `loop`'s thread has used so far.
std::chrono::nanoseconds loop_cpu_time(asio::io_context& loop) {
  return read_on_loop(loop, &thread_cpu_time);
}

// How often `loop`'s thread has gone to sleep so far: a thread that waits
// gives up its processor of its own accord, one taken from it by another
// does not count.
long loop_sleeps(asio::io_context& loop) {
  return read_on_loop<long>(loop, [] {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
  });
}

// The spin is short: an idle loop sleeps instead of burning its processor.
TEST(EventLoop, SleepsWhenIdle) {
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { run_event_loop(io, kLoopSpin); });
  const auto before = loop_cpu_time(io);
  std::this_thread::sleep_for(300ms);
  const auto after = loop_cpu_time(io);
  io.stop();
  loop.join();
  // A loop that kept polling would have used about all of the 300 ms.
  EXPECT_LT(after - before, 100ms);
}

// Posts `count` pieces of work to `loop`, `gap` apart, each after the last
// one ran. Each piece posts a second handler that ends it, as a read's
// handler starts a write that completes at once: that handler is ready
// work, not the end of an idle spell.
void feed(asio::io_context& loop, std::chrono::milliseconds gap, int count) {
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_for(gap);
    auto ran = std::make_shared<std::promise<void>>();
    asio::post(loop, [&loop, ran] { asio::post(loop, [ran] { ran->set_value(); }); });
    ran->get_future().wait();
  }
}

// With a spin of 10 ms: work that comes 40 ms apart soon stops the loop
// from spinning after it, and work 2 ms apart brings the spin back, so the
// loop then polls without pause. The bounds leave room for a busy machine.
TEST(EventLoop, SpinsOnlyWhileWorkComesSoon) {
  constexpr auto kSpin = std::chrono::microseconds(10ms);
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { run_event_loop(io, kSpin); });

  feed(io, 40ms, 10);  // long spells: the gauge turns the spin off
  auto before = loop_cpu_time(io);
  feed(io, 40ms, 6);
  auto used = loop_cpu_time(io) - before;
  EXPECT_LT(used, 20ms) << "a spin after each piece would have used 60 ms";

  feed(io, 2ms, 16);  // short spells: the spin comes back
  before = loop_cpu_time(io);
  const long sleeps = loop_sleeps(io);
  feed(io, 2ms, 40);
  used = loop_cpu_time(io) - before;
  EXPECT_GT(used, 20ms) << "a loop that spins between pieces 2 ms apart uses about 80 ms";
  // Each piece found while spinning starts the spin anew.
  EXPECT_LT(loop_sleeps(io) - sleeps, 10) << "the loop slept between pieces 2 ms apart";

  io.stop();
  loop.join();
}
#endif

}  // namespace
}  // namespace vlq
