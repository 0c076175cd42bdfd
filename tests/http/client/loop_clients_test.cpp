#include "http/client/loop_clients.hpp"

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace vlq::http {
namespace {

// A request goes out through the client of the loop its handler runs on;
// an executor of no loop of these gets the first client.
TEST(LoopClientsTest, EachLoopHasItsOwnOutgoingClient) {
  boost::asio::io_context first;
  boost::asio::io_context second;
  boost::asio::io_context other;
  LoopClients clients;
  std::vector<HttpClient*> made;
  for (auto* loop : {&first, &second}) {
    auto client = HttpClient::create(loop->get_executor());
    ASSERT_TRUE(client);
    clients.add(loop->get_executor(), std::move(*client));
    made.push_back(&clients.client_for(loop->get_executor()));
  }
  ASSERT_NE(made[0], made[1]);
  const boost::asio::any_io_executor on_second = boost::asio::make_strand(second.get_executor());
  EXPECT_EQ(&clients.client_for(on_second), made[1]);
  EXPECT_EQ(&clients.client_for(first.get_executor()), made[0]);
  EXPECT_EQ(&clients.client_for(other.get_executor()), made[0]);
}

}  // namespace
}  // namespace vlq::http
