/*
 * Checks that a TCP socket passed through prepare_listener before binding keeps its loopback port
 * from any second socket. Socket owns one Winsock TCP handle and closes it when destroyed. The
 * fixture calls WSAStartup before each test and WSACleanup after it, so each Socket must be
 * created and destroyed inside a test body.
 */
#include "platform/listener.hpp"

#include <gtest/gtest.h>

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

namespace vlq {
namespace {

class Socket {
 public:
  Socket() : s_(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }
  // Port 0 lets the system choose a free port, which port() then reads back through getsockname.
  bool bind_to(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return ::bind(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  std::uint16_t port() const {
    sockaddr_in addr{};
    int len = sizeof addr;
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

 private:
  SOCKET s_;
};

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override { ::WSACleanup(); }
};

// The listener's port is ours alone: another socket cannot bind it, not
// even one that asks for address reuse.
TEST_F(ListenerTest, NoOtherSocketTakesThePort) {
  Socket listener;
  // prepare_listener runs on the unbound socket, before bind and listen.
  ASSERT_TRUE(prepare_listener(static_cast<std::uintptr_t>(listener.get())));
  ASSERT_TRUE(listener.bind_to(0));
  ASSERT_EQ(::listen(listener.get(), 1), 0);

  struct Row {
    const char* name;
    bool reuse;
  };
  for (const Row row : {Row{"plain", false}, Row{"with address reuse", true}}) {
    Socket intruder;
    // The second row sets SO_REUSEADDR before binding, so the bind must fail even when reuse is
    // requested.
    if (row.reuse) {
      const BOOL on = TRUE;
      ::setsockopt(intruder.get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                   sizeof on);
    }
    EXPECT_FALSE(intruder.bind_to(listener.port())) << row.name;
  }
}

}  // namespace
}  // namespace vlq
