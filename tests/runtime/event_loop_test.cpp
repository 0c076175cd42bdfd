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

#if defined(__linux__)
std::chrono::nanoseconds thread_cpu_time() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The spin is short: an idle loop sleeps instead of burning its processor.
TEST(EventLoop, SleepsWhenIdle) {
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  std::thread loop([&] { run_event_loop(io, kLoopSpin); });
  // The loop thread's processor time so far, read on that thread.
  auto cpu_now = [&]() -> std::chrono::nanoseconds {
    auto used = std::make_shared<std::promise<std::chrono::nanoseconds>>();
    asio::post(io, [used] { used->set_value(thread_cpu_time()); });
    auto value = used->get_future();
    if (value.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "the loop does not run";
      return {};
    }
    return value.get();
  };
  const auto before = cpu_now();
  std::this_thread::sleep_for(300ms);
  const auto after = cpu_now();
  io.stop();
  loop.join();
  // A loop that kept polling would have used about all of the 300 ms.
  EXPECT_LT(after - before, 100ms);
}
#endif

}  // namespace
}  // namespace vlq
