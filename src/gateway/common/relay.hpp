#pragma once
// The relay of an upstream answer, shared by the gateways: the upstream
// status as it came, its headers less the dropped ones, and the body passed
// on piece by piece as it arrives while it holds the request's gateway
// permit. Nothing is buffered, decompressed or retried.

#include "http/client/client.hpp"
#include "http/response.hpp"
#include "runtime/permits.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace vlq {

// Upstream response headers never relayed: the connection-level ones, which
// belong to each hop, and cookies.
inline constexpr std::array<std::string_view, 9> DROPPED_RESPONSE_HEADERS = {"te",
                                                                             "trailer",
                                                                             "upgrade",
                                                                             "connection",
                                                                             "keep-alive",
                                                                             "transfer-encoding",
                                                                             "proxy-authenticate",
                                                                             "proxy-authorization",
                                                                             "set-cookie"};

// The body of a relayed answer: the upstream body's pieces unchanged and in
// order. It holds the request's permit until the relay is over: released
// the moment the upstream body ends (before the server has written the last
// bytes), when it breaks off, and when the answer is dropped (the client
// went away, the server stopped). Runs on the connection's executor.
class RelayedBody final : public http::BodyStream {
 public:
  RelayedBody(http::ClientResponse upstream, GatewayPermits::Permit permit)
      : upstream_(std::move(upstream)), permit_(std::move(permit)) {}

  http::Awaitable<http::BodyChunk> next() override;
  std::optional<http::BodyChunk> ready() override;

 private:
  http::BodyChunk relay(const http::ClientChunk& chunk);

  std::optional<http::ClientResponse> upstream_;
  GatewayPermits::Permit permit_;
};

// The relayed answer: the upstream status, every upstream header (repeated
// ones included, in upstream order) but DROPPED_RESPONSE_HEADERS, and a
// RelayedBody that takes over the upstream body and the permit. When the
// upstream answer carried a Transfer-Encoding, its Content-Length is
// dropped too: the body was read by the coding, and the server frames it.
http::Response relay_response(http::ClientResponse upstream, GatewayPermits::Permit permit);

}  // namespace vlq
