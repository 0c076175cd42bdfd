#pragma once
// BodySource: the body of one response as one road of the client delivers
// it, behind ClientResponse. Internal to src/http.
//
// One consumer at a time (at most one next() pending); the source may be
// destroyed on any thread, which ends its exchange when the body has not
// ended yet.

#include "http/client/client.hpp"

#include <optional>

namespace vlq::http::detail {

class BodySource {
 public:
  virtual ~BodySource() = default;

  // As ClientResponse::ready() and next().
  virtual std::optional<ClientChunk> ready() = 0;
  virtual Task<ClientChunk> next() = 0;
};

}  // namespace vlq::http::detail
