#pragma once

#include <chrono>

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

// Runs `loop` as io_context::run() does, until it is stopped or runs out of
// work, except that once handlers ran it keeps polling for `spin` before it
// blocks in the next wait. A `spin` of zero is run() itself.
void run_event_loop(boost::asio::io_context& loop, std::chrono::microseconds spin);

}  // namespace vlq
