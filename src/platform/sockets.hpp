#pragma once
// The sockets of the HTTP client's outgoing connections: opened and closed
// for libcurl, and on Windows polled by the socket driver, which waits on a
// socket without owning or altering it.

#include <cstdint>

namespace vlq {

// Opens a stream socket of `family` and `protocol`, never inherited by a
// program the process starts; on Windows ready for overlapped I/O. -1 when
// it cannot.
std::intptr_t open_stream_socket(int family, int protocol);

// Closes a socket opened by open_stream_socket (or by libcurl).
void close_stream_socket(std::intptr_t socket);

#ifdef _WIN32
// What follows is the socket driver's, and exists in the Windows build only.

// One poll of one socket by the socket driver (AFD), the mechanism beneath
// WSAPoll: it ends when the socket can be read (data, end of stream, a
// reset), or written (connected with room to send, or the connect failed),
// or when the socket is closed. It is asked of a device socket (any socket
// of the driver) tied to an I/O completion port, and it ends there like
// overlapped I/O of that socket; closing the device, or cancelling its
// I/O, ends the poll early. The request stays where it is until the poll
// has ended.
class SocketPoll {
 public:
  enum class Direction : std::uint8_t { read, write };

  SocketPoll() = default;
  SocketPoll(const SocketPoll&) = delete;
  SocketPoll& operator=(const SocketPoll&) = delete;

  // Starts the poll of `socket` (as the driver knows it: base_socket) in
  // `direction` through `device`; its end arrives as the completion of
  // `overlapped` (an OVERLAPPED). Zero when it will arrive, else the
  // system's error code, and nothing arrives.
  int start(std::intptr_t device, std::intptr_t socket, Direction direction, void* overlapped);

 private:
  alignas(8) unsigned char request_[32];
};

// The socket under any layered provider that wraps `socket`,
// which is the one the driver knows; `socket` itself when there is none.
std::intptr_t base_socket(std::intptr_t socket);

// A socket to ask the driver's polls of `base` (a socket as
// the driver knows it: base_socket) through. It is opened by the provider
// beneath `base` itself, so that no layered provider stands between: a
// layered provider's socket is not the driver's, and the poll would fail
// on it. Never inherited, ready for overlapped I/O; closed with
// close_stream_socket. `socket` is -1 when it cannot be opened.
struct PollDevice {
  std::intptr_t socket = -1;
  int family = 0;  // of the provider's sockets
  int protocol = 0;
};
PollDevice open_poll_device(std::intptr_t base);
#endif

}  // namespace vlq
