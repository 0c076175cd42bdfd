#pragma once
// The socket options of the loopback listener, set after the socket is
// opened and before it is bound.

#include <cstdint>

namespace vlq {

// Linux: address reuse, so that a restart is not refused while connections
// of the old process linger in TIME_WAIT; a port that another process
// listens on is still refused. Windows: exclusive use of the address and no
// reuse, so that no other process can bind the port while it is ours. False
// when the option could not be set. `native_socket` is the socket's
// descriptor (Linux) or SOCKET (Windows).
bool prepare_listener(std::uintptr_t native_socket);

}  // namespace vlq
