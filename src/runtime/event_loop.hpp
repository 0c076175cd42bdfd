#pragma once

#include <chrono>
#include <cstdint>

namespace boost::asio {
class io_context;
}

namespace vlq {

// How long an event loop keeps looking for work after its last handler
// before its thread goes to sleep. Waking a sleeping thread costs more than
// forwarding a small request (15-20 µs on a virtual machine), and the next
// piece of an exchange (the upstream's answer, the client's next request on
// loopback) mostly comes sooner than this; an idle loop sleeps after it.
inline constexpr std::chrono::microseconds kLoopSpin{50};

// Whether looking for work before sleeping pays, judged from the loop's
// last idle spells: it does while at least half of them ended within twice
// the spin (a spell the loop slept through also holds the thread's waking,
// so one a spin would have covered can measure longer than the spin). A
// streamed answer, whose events come milliseconds apart, turns it off: a
// spin would only take a processor from the model server and the clients.
class SpinGauge {
 public:
  explicit SpinGauge(std::chrono::microseconds spin) : short_spell_(spin * 2) {}

  bool worth_spinning() const noexcept;
  // One idle spell: from the moment the loop had nothing left to run to
  // the moment work came.
  void record(std::chrono::nanoseconds spell) noexcept;

 private:
  std::chrono::nanoseconds short_spell_;
  std::uint16_t recent_ = 0xffff;  // a bit per spell, the newest lowest: 1 = short
};

// Runs `loop` as io_context::run() does, until it is stopped or runs out of
// work, except that once handlers ran it keeps polling for `spin` before it
// blocks in the next wait, while its SpinGauge finds that worth it. A
// `spin` of zero is run() itself.
void run_event_loop(boost::asio::io_context& loop, std::chrono::microseconds spin);

}  // namespace vlq
