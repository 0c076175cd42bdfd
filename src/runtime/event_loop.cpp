#include "runtime/event_loop.hpp"

#include <boost/asio/io_context.hpp>

#include <bit>

namespace vlq {

bool SpinGauge::worth_spinning() const noexcept {
  return std::popcount(recent_) >= 8;
}

void SpinGauge::record(std::chrono::nanoseconds spell) noexcept {
  recent_ = static_cast<std::uint16_t>((recent_ << 1) | (spell <= short_spell_ ? 1 : 0));
}

void run_event_loop(boost::asio::io_context& loop, std::chrono::microseconds spin) {
  if (spin <= std::chrono::microseconds::zero()) {
    loop.run();
    return;
  }
  using Clock = std::chrono::steady_clock;
  SpinGauge gauge(spin);
  while (!loop.stopped()) {
    // poll() runs what is ready without waiting, and stops the loop when
    // the work is gone, as run() would. Work that was ready at once ends
    // no idle spell: only a poll that found nothing starts one.
    if (loop.poll() > 0) continue;
    if (loop.stopped()) break;
    const auto idle = Clock::now();
    if (gauge.worth_spinning()) {
      const auto until = idle + spin;
      std::size_t ran = 0;
      while (!loop.stopped() && (ran = loop.poll()) == 0 && Clock::now() < until) {
      }
      if (loop.stopped()) break;
      if (ran > 0) {
        gauge.record(Clock::now() - idle);
        continue;
      }
    }
    loop.run_one();  // asleep until something happens
    gauge.record(Clock::now() - idle);
  }
}

}  // namespace vlq
