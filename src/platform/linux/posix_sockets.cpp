/*
 * Opens and closes stream sockets; SOCK_CLOEXEC keeps each new socket from being inherited by
 * programs started later.
 */
#include "platform/sockets.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace vlq {

std::intptr_t open_stream_socket(int family, int protocol) {
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
}

void close_stream_socket(std::intptr_t socket) {
  ::close(static_cast<int>(socket));
}

}  // namespace vlq
