#include "platform/sockets.hpp"

#include <gtest/gtest.h>

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

namespace vlq {
namespace {

WSAPROTOCOL_INFOW provider_of(std::intptr_t socket) {
  WSAPROTOCOL_INFOW info{};
  int size = sizeof info;
  ::getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_PROTOCOL_INFOW,
               reinterpret_cast<char*>(&info), &size);
  return info;
}

// The socket the driver's polls are asked through is the driver's own: a
// socket of the very provider beneath the polled one, not whatever the
// catalog hands out first for TCP (a layered provider, where one is
// installed, or another family's provider).
TEST(PollDevice, IsASocketOfThePolledSocketsOwnProvider) {
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  struct Row {
    const char* name;
    int family;
  };
  const Row rows[] = {{"IPv4", AF_INET}, {"IPv6", AF_INET6}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::intptr_t polled = open_stream_socket(row.family, IPPROTO_TCP);
    ASSERT_NE(polled, -1);
    const std::intptr_t base = base_socket(polled);
    const PollDevice device = open_poll_device(base);
    ASSERT_NE(device.socket, -1);
    EXPECT_EQ(provider_of(device.socket).dwCatalogEntryId, provider_of(base).dwCatalogEntryId);
    EXPECT_EQ(device.family, row.family);
    EXPECT_EQ(device.protocol, IPPROTO_TCP);
    EXPECT_EQ(base_socket(device.socket), device.socket) << "no layer above the device";
    close_stream_socket(device.socket);
    close_stream_socket(polled);
  }
  ::WSACleanup();
}

}  // namespace
}  // namespace vlq
