/*
 * Exercises how Request splits a target into path and query, and how read_body enforces its size
 * limit. Each test uses FakeBody as the body source and run_awaitable to drive the coroutine to
 * its end. The target table covers origin-form, absolute-form, asterisk-form and authority-form
 * targets. In absolute-form the scheme is matched without regard to case and an empty path reads
 * as "/", while the last two forms yield an empty path. The read_body tests show that the limit is
 * inclusive, that a declared length over the limit fails before any read, and that any failure
 * leaves the output empty.
 */
#include "http/request.hpp"

#include "base/secret_string.hpp"
#include "support/fake_body.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

namespace vlq::http {
namespace {

using test::FakeBody;
using test::run_awaitable;

TEST(Request, PathAndQueryOfTheTargetForms) {
  struct Row {
    const char* target;
    const char* path;
    std::optional<std::string_view> query;
  } rows[] = {
      {"/a/b?x=1", "/a/b", "x=1"},
      {"/a?", "/a", ""},
      {"/a%2Fb", "/a%2Fb", std::nullopt},
      {"http://127.0.0.1:5/p/q?z", "/p/q", "z"},
      {"HTTP://host", "/", std::nullopt},
      {"http://host?q", "/", "q"},
      {"*", "", std::nullopt},
      {"127.0.0.1:443", "", std::nullopt},
  };
  FakeBody body("");
  // Each row builds a new Request over the same empty body, and the row's target is printed with
  // any mismatch.
  for (const auto& row : rows) {
    Request request("GET", row.target, 11, {}, body);
    EXPECT_EQ(request.path(), row.path) << row.target;
    EXPECT_EQ(request.query(), row.query) << row.target;
  }
}

TEST(ReadBody, LimitIsInclusive) {
  struct Row {
    const char* name;
    std::size_t size;
    std::optional<std::uint64_t> declared;
    bool ok;
  } rows[] = {
      {"at the limit, announced", 100, 100, true},
      {"at the limit, not announced", 100, std::nullopt, true},
      {"one over, announced", 101, 101, false},
      {"one over, not announced", 101, std::nullopt, false},
      {"empty", 0, 0, true},
  };
  for (const auto& row : rows) {
    FakeBody body(std::string(row.size, 'x'), row.declared);
    body.piece = 7;
    // out starts as "old", so each row also shows that read_body replaces the output rather than
    // appending to it: success leaves exactly the body bytes and failure leaves it empty.
    std::string out = "old";
    auto result = run_awaitable(read_body(body, out, 100));
    EXPECT_EQ(result.has_value(), row.ok) << row.name;
    if (row.ok) {
      EXPECT_EQ(out, std::string(row.size, 'x')) << row.name;
    } else {
      EXPECT_EQ(result.error().kind, BodyError::Kind::too_large) << row.name;
      EXPECT_TRUE(out.empty()) << row.name;
    }
  }
}

TEST(ReadBody, AnnouncedLengthOverTheLimitIsRefusedWithoutReading) {
  FakeBody body(std::string(10, 'x'), 1'000'000);
  SecretString out;
  auto result = run_awaitable(read_body(body, out, 100));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, BodyError::Kind::too_large);
  // No read happened: the declared 1,000,000 alone causes the refusal, although the body holds
  // only 10 bytes.
  EXPECT_EQ(body.reads, 0u);
}

TEST(ReadBody, ReadFailureIsReportedAndNothingIsKept) {
  FakeBody body(std::string(50, 'x'));
  body.fail_after = 20;
  SecretString out;
  auto result = run_awaitable(read_body(body, out, 100));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, BodyError::Kind::failed);
  EXPECT_EQ(result.error().message, "connection reset");
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace vlq::http
