#include "app/serve_until_ctrl_c.hpp"

#include "http/server/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <optional>

namespace vlq {
namespace {

namespace asio = boost::asio;

// The serve ends normally, without an error, both when Ctrl-C comes (here
// SIGUSR1 stands in for it, so that a fault cannot interrupt the test run)
// and when Ctrl-C cannot be caught at all: then the server shuts down at
// once instead of serving with nothing that could stop it gracefully.
TEST(ServeUntilCtrlC, EndsOnTheSignalOrAtOnceWithoutIt) {
  struct Row {
    const char* name;
    int signal_number;
    bool raise;
  };
  const Row rows[] = {
      {"the signal comes", SIGUSR1, true},
      {"the notification cannot be set up", -1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    http::Server server(std::move(acceptor), [](http::Request&) -> http::Awaitable<http::Response> {
      co_return http::Response::empty(204);
    });
    std::optional<std::exception_ptr> ended;
    asio::co_spawn(io, serve_until_ctrl_c(server, row.signal_number),
                   [&](std::exception_ptr thrown) { ended = thrown; });
    io.poll();  // serving, and the signal caught when it can be
    if (row.raise) std::raise(row.signal_number);
    // A bound for a fault only: a sound serve ends at once.
    io.run_for(std::chrono::seconds(30));
    ASSERT_TRUE(ended.has_value()) << "the server still serves";
    EXPECT_EQ(*ended, nullptr) << "the serve failed";
  }
}

}  // namespace
}  // namespace vlq
