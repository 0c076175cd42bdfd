#pragma once
// The limits of the local gateway and of the local model listing.

#include <chrono>
#include <cstddef>

namespace vlq {

// The largest request body the local gateway forwards; exactly this size passes.
inline constexpr std::size_t LOCAL_BODY_LIMIT = 8 * 1024 * 1024;
// The whole exchange with the model server, the answer body included.
inline constexpr std::chrono::seconds LOCAL_UPSTREAM_TIMEOUT{610};
// The model server's model listing: its body and the whole exchange.
inline constexpr std::size_t LOCAL_MODEL_LISTING_LIMIT = 1024 * 1024;
inline constexpr std::chrono::seconds LOCAL_MODEL_LISTING_TIMEOUT{20};

// The limits in force; tests shorten them.
struct LocalLimits {
  std::size_t body = LOCAL_BODY_LIMIT;
  std::chrono::milliseconds upstream = LOCAL_UPSTREAM_TIMEOUT;
  std::size_t listing_body = LOCAL_MODEL_LISTING_LIMIT;
  std::chrono::milliseconds listing = LOCAL_MODEL_LISTING_TIMEOUT;
};

}  // namespace vlq
