// Process entry: the runtime (one event loop per two logical processors
// and a pool for blocking work), then run() to its end. An error is one line on
// standard error and exit status 1.

#include "app/run.hpp"
#include "platform/process_entry.hpp"
#include "platform/vault_backend.hpp"
#include "runtime/event_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kErrorPrefix = "Velquist Connector: ";

// An event loop whose pending handlers can be destroyed while every other
// loop still exists: a handler left in one loop may own objects that belong
// to another (a connection holds the shared state, whose parts live on the
// first loop), so all loops are shut down before any is destroyed.
class Loop : public boost::asio::io_context {
 public:
  Loop() : boost::asio::io_context(BOOST_ASIO_CONCURRENCY_HINT_1) {}
  void shut_down() { shutdown(); }
};

}  // namespace

int main(int argc, char** argv) {
  vlq::prepare_process();

  // One event loop per two logical processors, each run by one thread: a
  // connection, its handler and its outgoing transfer stay on one loop, so
  // a request is served without waking another thread. The connector
  // shares the machine with its clients and the model server it forwards
  // to; with a loop on every processor, their threads and the loops keep
  // displacing each other, and every request waits for more wake-ups. A
  // loop looks for work a little longer before it sleeps (kLoopSpin).
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  const unsigned loop_count = std::max(1u, processors / 2);
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<boost::asio::any_io_executor> loop_executors;
  for (unsigned i = 0; i < loop_count; ++i) {
    loops.push_back(std::make_unique<Loop>());
    loop_executors.push_back(loops.back()->get_executor());
  }
  boost::asio::thread_pool blocking_pool(std::max(4u, processors));
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  for (auto& loop : loops) work.push_back(boost::asio::make_work_guard(*loop));
  auto vault = vlq::make_os_vault_backend();

  auto args = vlq::program_arguments(argc, argv);
  vlq::RunEnvironment env{loop_executors.front(), loop_executors, &blocking_pool, vault.get(),
                          stdout};

  std::optional<vlq::Result<void>> outcome;
  boost::asio::io_context& first = *loops.front();
  boost::asio::co_spawn(first, vlq::run(std::move(args), env),
                        [&](std::exception_ptr thrown, vlq::Result<void> result) {
                          if (thrown) {
                            outcome = vlq::Result<void>(vlq::Error::of(vlq::kServerFailedMessage));
                          } else {
                            outcome = std::move(result);
                          }
                          for (auto& guard : work) guard.reset();
                          for (auto& loop : loops) loop->stop();
                        });

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < loop_count; ++i) {
    threads.emplace_back([&loops, i] { vlq::run_event_loop(*loops[i], vlq::kLoopSpin); });
  }
  vlq::run_event_loop(first, vlq::kLoopSpin);

  if (!outcome || !*outcome) {
    std::fflush(stdout);
    const std::string line =
        std::string(kErrorPrefix) +
        (outcome ? outcome->error().message : std::string(vlq::kServerFailedMessage)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // Leave at once: workers may still run, and nothing needs cleaning up
    // that the operating system does not release.
    vlq::end_process(1);
  }
  for (std::thread& t : threads) t.join();
  blocking_pool.join();
  for (auto& loop : loops) loop->shut_down();
  return 0;
}
