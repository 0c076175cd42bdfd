#pragma once
// What a gathered write leaves to send: the server and the client both try
// a write at once and send the rest asynchronously.

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <exception>
#include <span>

namespace vlq::http {

// The parts of `buffers` that a write of `written` bytes did not take, in
// order, into `rest`; gives how many there are. `rest` holds at least as
// many buffers as `buffers`.
inline std::size_t unwritten(std::span<const boost::asio::const_buffer> buffers,
                             std::size_t written, std::span<boost::asio::const_buffer> rest) {
  if (rest.size() < buffers.size()) std::terminate();
  std::size_t count = 0;
  for (boost::asio::const_buffer buffer : buffers) {
    if (written >= buffer.size()) {
      written -= buffer.size();
      continue;
    }
    buffer += written;
    written = 0;
    rest[count++] = buffer;
  }
  return count;
}

}  // namespace vlq::http
