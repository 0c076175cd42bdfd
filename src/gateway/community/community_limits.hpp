#pragma once
// The limits of the community gateway and of its response stream.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vlq {

// The largest request body forwarded; exactly this size passes.
inline constexpr std::size_t COMMUNITY_REQUEST_LIMIT = 2'097'152;
// The whole upstream exchange, from the send to the end of the answer body.
inline constexpr std::chrono::seconds COMMUNITY_UPSTREAM_TIMEOUT{610};
// The most a relayed answer body may carry; exactly this size passes.
inline constexpr std::uint64_t COMMUNITY_RESPONSE_LIMIT = 8'388'608;
// The longest wait for the next piece of a relayed answer body.
inline constexpr std::chrono::seconds COMMUNITY_IDLE_TIMEOUT{190};

// The limits in force; tests shorten them.
struct CommunityLimits {
  std::chrono::milliseconds upstream = COMMUNITY_UPSTREAM_TIMEOUT;
  std::chrono::milliseconds idle = COMMUNITY_IDLE_TIMEOUT;
};

}  // namespace vlq
