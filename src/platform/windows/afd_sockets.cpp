// Sockets for libcurl on Windows, and the socket driver's poll.

#include "platform/sockets.hpp"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <mswsock.h>
// clang-format on

#include <climits>
#include <cstring>

namespace vlq {

namespace {

// The socket driver's poll request (IOCTL_AFD_POLL). The SDK does not
// declare it; its code, layout and event bits have stayed the same since
// Windows Vista, and libuv, wepoll and wine's own WSAPoll use them alike.
constexpr DWORD kAfdPoll = 0x00012024;
constexpr ULONG kReceive = 0x0001;
constexpr ULONG kSend = 0x0004;
constexpr ULONG kDisconnect = 0x0008;
constexpr ULONG kAbort = 0x0010;
constexpr ULONG kLocalClose = 0x0020;
constexpr ULONG kConnectFail = 0x0100;

struct AfdPollInfo {
  LARGE_INTEGER timeout;
  ULONG count;
  ULONG exclusive;
  struct {
    HANDLE handle;
    ULONG events;
    LONG status;
  } handles[1];
};

}  // namespace

std::intptr_t open_stream_socket(int family, int protocol) {
  const SOCKET socket = ::WSASocketW(family, SOCK_STREAM, protocol, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return socket == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(socket);
}

void close_stream_socket(std::intptr_t socket) {
  ::closesocket(static_cast<SOCKET>(socket));
}

int SocketPoll::start(std::intptr_t device, std::intptr_t socket, Direction direction,
                      void* overlapped) {
  static_assert(sizeof(AfdPollInfo) <= sizeof request_ && alignof(AfdPollInfo) <= 8);
  AfdPollInfo info{};
  info.timeout.QuadPart = LLONG_MAX;  // no time limit
  info.count = 1;
  info.exclusive = FALSE;
  info.handles[0].handle = reinterpret_cast<HANDLE>(socket);
  info.handles[0].events = direction == Direction::read
                               ? kReceive | kDisconnect | kAbort | kLocalClose
                               : kSend | kAbort | kLocalClose | kConnectFail;
  std::memcpy(request_, &info, sizeof info);
  // The driver writes its answer back into the request.
  if (::DeviceIoControl(reinterpret_cast<HANDLE>(device), kAfdPoll, request_, sizeof info, request_,
                        sizeof info, nullptr, static_cast<OVERLAPPED*>(overlapped))) {
    return 0;  // done at once; the completion still arrives
  }
  const DWORD error = ::GetLastError();
  return error == ERROR_IO_PENDING ? 0 : static_cast<int>(error);
}

std::intptr_t base_socket(std::intptr_t socket) {
  SOCKET base = INVALID_SOCKET;
  DWORD bytes = 0;
  if (::WSAIoctl(static_cast<SOCKET>(socket), SIO_BASE_HANDLE, nullptr, 0, &base, sizeof base,
                 &bytes, nullptr, nullptr) != 0) {
    return socket;
  }
  return static_cast<std::intptr_t>(base);
}

PollDevice open_poll_device(std::intptr_t base) {
  WSAPROTOCOL_INFOW provider{};
  int size = sizeof provider;
  if (::getsockopt(static_cast<SOCKET>(base), SOL_SOCKET, SO_PROTOCOL_INFOW,
                   reinterpret_cast<char*>(&provider), &size) != 0) {
    return {};
  }
  // With the provider's own entry, WSASocketW goes to that provider
  // directly, past any layered provider installed above it.
  const SOCKET device =
      ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &provider, 0,
                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (device == INVALID_SOCKET) return {};
  return {static_cast<std::intptr_t>(device), provider.iAddressFamily, provider.iProtocol};
}

}  // namespace vlq
