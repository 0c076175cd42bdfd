/*
 * Tests HeadBuilder, which takes the lines of a response head one at a time and assembles the
 * final head. The build helper feeds lines until add_line reports something other than more. On
 * each head_end it hands finish_head the status of that head, and only a true result marks the
 * head final, after which take() yields its status and fields. Interim heads are fed the same way,
 * and their fields are dropped.
 */
#include "http/client/client_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vlq::http::detail {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// `last` is the step of the last add_line call, while status and fields are filled only once a
// head was complete.
struct Outcome {
  HeadBuilder::Step last = HeadBuilder::Step::more;
  bool complete = false;
  std::uint16_t status = 0;
  Fields fields;
};

// Feeds the lines; each blank line ends a head with the next of `statuses`.
Outcome build(const std::vector<std::string>& lines, std::vector<long> statuses) {
  HeadBuilder builder;
  Outcome out;
  std::size_t next_status = 0;
  for (const std::string& line : lines) {
    out.last = builder.add_line(line);
    if (out.last == HeadBuilder::Step::head_end) {
      // Statuses are used in the order the blank lines come: {100, 103, 204} gives 100 to the
      // first head, 103 to the second, and 204 to the final one.
      if (builder.finish_head(statuses.at(next_status++))) {
        out.complete = true;
        break;
      }
    } else if (out.last != HeadBuilder::Step::more) {
      return out;
    }
  }
  if (out.complete) {
    ResponseHead head = builder.take();
    out.status = head.status;
    for (auto& f : head.headers) out.fields.emplace_back(f.name, f.value);
  }
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> lines;
  std::vector<long> statuses;
  std::uint16_t status;
  Fields fields;
};

// Names keep their case, order and duplicates, and values lose the blanks around them. Folded
// lines join with one space, and control bytes in values become spaces while a tab stays. Lines
// containing a NUL are built with an explicit length so the NUL stays in.
TEST(HeadBuilder, BuildsTheFinalHead) {
  const std::vector<Case> cases = {
      {"fields in order, blanks around values dropped",
       {"HTTP/1.1 200 OK\r\n", "Content-Type: text/event-stream\r\n", "X-A:  spaced \t\r\n",
        "Set-Cookie: a=1\r\n", "set-cookie: b=2\r\n", "X-Empty:\r\n", "\r\n"},
       {200},
       200,
       {{"Content-Type", "text/event-stream"},
        {"X-A", "spaced"},
        {"Set-Cookie", "a=1"},
        {"set-cookie", "b=2"},
        {"X-Empty", ""}}},
      {"interim heads discarded",
       {"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "HTTP/1.1 103 Early Hints\r\n",
        "Link: </a>\r\n", "\r\n", "HTTP/1.1 204 No Content\r\n", "X-Final: 2\r\n", "\r\n"},
       {100, 103, 204},
       204,
       {{"X-Final", "2"}}},
      {"folded lines joined with one space",
       {"HTTP/1.1 200 OK\r\n", "X-Long: first\r\n", "   second \r\n", "\tthird\r\n", "\r\n"},
       {200},
       200,
       {{"X-Long", "first second third"}}},
      {"control bytes in a value become spaces",
       {"HTTP/1.1 200 OK\r\n",
        std::string("X-C: a\rb\x01"
                    "c\td\x7f"
                    "e\0f\r\n",
                    17),
        "\r\n"},
       {200},
       200,
       {{"X-C", "a b c\td e f"}}},
      {"blanks made of control bytes are trimmed too",
       {"HTTP/1.1 200 OK\r\n", std::string("X-N: \0\r a \x01\r\n", 13), "\r\n"},
       {200},
       200,
       {{"X-N", "a"}}},
      {"bare line feeds end lines too",
       {"HTTP/1.1 500 Oops\n", "Content-Length: 2\n", "\n"},
       {500},
       500,
       {{"Content-Length", "2"}}},
      {"HTTP/2 names as they come",
       {"HTTP/2 200 \r\n", "content-type: application/json\r\n", "\r\n"},
       {200},
       200,
       {{"content-type", "application/json"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = build(c.lines, c.statuses);
    ASSERT_TRUE(out.complete);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.fields, c.fields);
  }
}

// Each bad field sits in an otherwise sound head, and add_line must report invalid on that line.
TEST(HeadBuilder, RefusesFieldsItCannotRelay) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"blank inside the name", "Bad Name: x\r\n"},
      {"blank before the colon", "Content-Type : text/plain\r\n"},
      {"empty name", ": x\r\n"},
      {"no colon", "NoColon\r\n"},
      {"control byte in the name", std::string("X-\x01: y\r\n")},
  };
  for (const auto& [name, line] : cases) {
    SCOPED_TRACE(name);
    const Outcome out = build({"HTTP/1.1 200 OK\r\n", line, "\r\n"}, {200});
    EXPECT_EQ(out.last, HeadBuilder::Step::invalid);
  }
}

TEST(HeadBuilder, RefusesAHeadOverItsLimit) {
  std::vector<std::string> lines = {"HTTP/1.1 200 OK\r\n"};
  const std::string field = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  // Each field is 1012 bytes, and fields are added until the lines counted so far pass kHeadLimit,
  // so the head exceeds the limit before its blank line arrives.
  for (std::size_t total = lines[0].size(); total <= kHeadLimit; total += field.size()) {
    lines.push_back(field);
  }
  lines.push_back("\r\n");
  EXPECT_EQ(build(lines, {200}).last, HeadBuilder::Step::too_large);
}

}  // namespace
}  // namespace vlq::http::detail
