// Process entry: the runtime (one worker per logical processor and a pool
// for blocking work), then run() to its end. An error is one line on
// standard error and exit status 1.

#include "platform/vault_backend.hpp"
#include "run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kErrorPrefix = "Velquist Connector: ";

}  // namespace

int main(int argc, char** argv) {
  // A client that goes away mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  boost::asio::io_context io(static_cast<int>(workers));
  boost::asio::thread_pool blocking_pool(std::max(4u, workers));
  auto work = boost::asio::make_work_guard(io);
  auto vault = vlq::make_os_vault_backend();

  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  vlq::RunEnvironment env{io.get_executor(), &blocking_pool, vault.get(), stdout};

  std::optional<vlq::Result<void>> outcome;
  boost::asio::co_spawn(io, vlq::run(std::move(args), env),
                        [&](std::exception_ptr thrown, vlq::Result<void> result) {
                          if (thrown) {
                            outcome = vlq::Result<void>(vlq::Error{std::string(vlq::kServerFailedMessage), 0});
                          } else {
                            outcome = std::move(result);
                          }
                          work.reset();
                          io.stop();
                        });

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();

  if (!outcome || !*outcome) {
    std::fflush(stdout);
    const std::string line =
        std::string(kErrorPrefix) + (outcome ? outcome->error().message : std::string(vlq::kServerFailedMessage)) +
        "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // Leave at once: workers may still run, and nothing needs cleaning up
    // that the operating system does not release.
    ::_exit(1);
  }
  for (std::thread& t : threads) t.join();
  blocking_pool.join();
  return 0;
}
