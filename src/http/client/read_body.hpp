#pragma once
// Gathering a whole response body in memory under a byte limit, as the
// exchanges that read a small JSON answer do.

#include "http/client/client.hpp"

#include <cstddef>
#include <string>

namespace vlq::http {

struct GatheredBody {
  enum class Outcome : std::uint8_t {
    complete,   // `bytes` holds the whole body
    too_large,  // the next piece would have passed the limit; nothing more was read
    broken,     // the body broke off (also the transfer's time limit)
  };
  Outcome outcome = Outcome::complete;
  std::string bytes;
};

// Reads the rest of `response`'s body. Before each piece is appended, the
// bytes so far plus the piece are checked against `limit`, so a body of
// exactly `limit` bytes is complete and reading stops at the first piece
// that would pass it, without waiting for the rest. The declared length is
// not consulted.
Task<GatheredBody> gather_body(ClientResponse& response, std::size_t limit);

}  // namespace vlq::http
