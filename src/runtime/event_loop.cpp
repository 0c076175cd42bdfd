#include "runtime/event_loop.hpp"

#include <boost/asio/io_context.hpp>

namespace vlq {

void run_event_loop(boost::asio::io_context& loop, std::chrono::microseconds spin) {
  if (spin <= std::chrono::microseconds::zero()) {
    loop.run();
    return;
  }
  using Clock = std::chrono::steady_clock;
  while (!loop.stopped()) {
    // poll() runs what is ready without waiting; every handler it ran
    // starts the spin anew. It stops the loop when the work is gone, as
    // run() would.
    auto until = Clock::now() + spin;
    while (!loop.stopped() && Clock::now() < until) {
      if (loop.poll() > 0) until = Clock::now() + spin;
    }
    if (loop.stopped()) break;
    loop.run_one();  // asleep until something happens
  }
}

}  // namespace vlq
