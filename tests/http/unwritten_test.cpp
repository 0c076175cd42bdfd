/*
 * Checks unwritten, which takes the buffers of a write and the number of bytes already sent, fills
 * a caller array with what remains, and returns how many entries it filled.
 */
#include "http/unwritten.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vlq::http {
namespace {

using boost::asio::const_buffer;

// Copies each buffer's bytes into a string so whole sequences can be compared.
std::vector<std::string> texts(std::span<const const_buffer> buffers) {
  std::vector<std::string> out;
  for (const const_buffer& b : buffers)
    out.emplace_back(static_cast<const char*>(b.data()), b.size());
  return out;
}

TEST(Unwritten, GivesWhatAWriteLeftInOrder) {
  const std::string_view head = "head", empty, body = "body!";
  const std::array<const_buffer, 3> buffers = {
      boost::asio::buffer(head), boost::asio::buffer(empty), boost::asio::buffer(body)};
  struct Row {
    std::size_t written;
    std::vector<std::string> rest;
  };
  // The pieces are "head" (4), "" and "body!" (5). Written 6 skips "head" and 2 bytes of "body!",
  // leaving "dy!". Written 9 is the total, so nothing is left.
  const Row rows[] = {
      {0, {"head", "body!"}},  // an empty piece is never left to write
      {2, {"ad", "body!"}},   {4, {"body!"}}, {6, {"dy!"}}, {9, {}},
  };
  for (const Row& row : rows) {
    std::array<const_buffer, 3> rest;
    const std::size_t count = unwritten(buffers, row.written, rest);
    EXPECT_EQ(texts(std::span(rest.data(), count)), row.rest) << "written " << row.written;
  }
}

}  // namespace
}  // namespace vlq::http
