#pragma once
// CommunityStream: the body of an answer the community gateway relays. It
// passes the upstream body's pieces on unchanged and in order while it
// holds the request's gateway permit, and breaks the answer off (an error
// item, never a clean end) when the next piece would take the total past
// COMMUNITY_RESPONSE_LIMIT (that piece is not sent), when the upstream body
// fails (its overall time limit included) or when no piece comes within
// the idle limit of a wait. The idle limit is armed anew each time the
// server asks for a piece, so it measures each wait, not the answer's age.
// The upstream transfer and the permit are let go at the end, after an
// error item, and when the stream is dropped (the client went away, the
// server stopped), whichever comes first. Runs on the connection's executor.

#include "http/client/client.hpp"
#include "http/response.hpp"
#include "runtime/permits.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace vlq {

class CommunityStream final : public http::BodyStream {
 public:
  CommunityStream(http::ClientResponse upstream, GatewayPermits::Permit permit,
                  std::chrono::milliseconds idle_limit)
      : upstream_(std::move(upstream)), permit_(std::move(permit)), idle_limit_(idle_limit) {}

  http::Awaitable<http::BodyChunk> next() override;
  std::optional<http::BodyChunk> ready() override;

 private:
  http::BodyChunk pass(const http::ClientChunk& chunk);
  http::BodyChunk finish(http::BodyChunk last);

  std::optional<http::ClientResponse> upstream_;
  GatewayPermits::Permit permit_;
  std::chrono::milliseconds idle_limit_;
  std::uint64_t passed_ = 0;  // bytes relayed so far
};

}  // namespace vlq
