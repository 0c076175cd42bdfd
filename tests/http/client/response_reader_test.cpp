#include "http/client/response_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vlq::http::detail {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

enum class Ending {
  complete,         // the body ended by its framing (or by the close, for until-close)
  head_invalid,     // not a response head
  head_too_large,   // over the head limit
  body_invalid,     // broken chunked framing
  closed_too_soon,  // the connection ended before the body did
};

struct Read {
  Ending ending = Ending::complete;
  std::uint16_t status = 0;
  Fields fields;
  std::string body;
  bool reusable = false;  // as far as the head and the framing tell
};

// Gives the reader `pieces` one after the other, keeping what a step did
// not use, as a connection does; after the last piece the connection ends.
Read read_response(const std::vector<std::string>& pieces, bool head_request) {
  ResponseReader reader(head_request);
  Read out;
  std::string pending;
  bool head_done = false;
  for (std::size_t i = 0; i <= pieces.size(); ++i) {
    const bool closed = i == pieces.size();
    if (!closed) pending += pieces[i];
    if (!head_done) {
      const auto step = reader.read_head(pending);
      pending.erase(0, step.used);
      if (step.kind == ResponseReader::HeadStep::Kind::invalid) {
        out.ending = Ending::head_invalid;
        return out;
      }
      if (step.kind == ResponseReader::HeadStep::Kind::too_large) {
        out.ending = Ending::head_too_large;
        return out;
      }
      if (step.kind == ResponseReader::HeadStep::Kind::need_more) {
        if (!closed) continue;
        out.ending = Ending::closed_too_soon;
        return out;
      }
      head_done = true;
      ResponseHead head = reader.take_head();
      out.status = head.status;
      for (auto& f : head.headers) out.fields.emplace_back(f.name, f.value);
    }
    for (;;) {
      const auto step = reader.read_body(pending);
      if (step.kind == ResponseReader::BodyStep::Kind::data) {
        EXPECT_FALSE(step.data.empty());
        out.body += step.data;
      }
      pending.erase(0, step.used);
      if (step.kind == ResponseReader::BodyStep::Kind::end) {
        out.reusable = reader.reusable();
        return out;
      }
      if (step.kind == ResponseReader::BodyStep::Kind::invalid) {
        out.ending = Ending::body_invalid;
        return out;
      }
      if (step.kind == ResponseReader::BodyStep::Kind::need_more) break;
    }
    if (closed) {
      out.ending = reader.end_at_close() ? Ending::complete : Ending::closed_too_soon;
      return out;
    }
  }
  return out;
}

struct Row {
  const char* name;
  std::string wire;
  bool head_request = false;
  Ending ending = Ending::complete;
  std::uint16_t status = 0;
  std::string body = {};
  bool reusable = false;
  Fields fields = {};  // checked when not empty
};

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false,
       Ending::complete, 200, "hello", true},
      {"content-length repeated with one value",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2, 2\r\n\r\nok", false,
       Ending::complete, 200, "ok", true},
      {"chunked with extensions and trailers",
       kChunkedHead + "5;a=b\r\nhello\r\n6 ; c\r\n world\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n", false,
       Ending::complete, 200, "hello world", true},
      {"chunked with upper-case size and bare LF", kChunkedHead + "A\nabcdefghij\n0\n\n", false,
       Ending::complete, 200, "abcdefghij", true},
      {"chunked after another coding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       false, Ending::complete, 200, "ok", true},
      // Both framings: read by the coding, and the connection is not used
      // again, whatever the content-length says.
      {"chunked wins over content-length, the connection ends",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       false, Ending::complete, 200, "ok", false},
      {"chunked before a content-length that matches",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\ncontent-length: "
       "2\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       false, Ending::complete, 200, "ok", false},
      {"no body for HEAD, the connection ends all the same",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n", true,
       Ending::complete, 200, "", false},
      {"chunked beside a content-length that is no number",
       "HTTP/1.1 200 OK\r\nContent-Length: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       false, Ending::complete, 200, "ok", false},
      {"a coding after chunked: until the close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n2\r\nok", false,
       Ending::complete, 200, "2\r\nok", false},
      {"lines ended by LF alone", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false,
       Ending::complete, 200, "ok", true},
      {"interim answers skipped",
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 103 Early\r\n\r\n"
       "HTTP/1.1 201 Created\r\nX-Final: 1\r\nContent-Length: 0\r\n\r\n",
       false,
       Ending::complete,
       201,
       "",
       true,
       {{"X-Final", "1"}, {"Content-Length", "0"}}},
      {"no body for HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", true,
       Ending::complete, 200, "", true},
      {"no body for 204", "HTTP/1.1 204 No Content\r\n\r\n", false, Ending::complete, 204, "",
       true},
      {"no body for 304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", false,
       Ending::complete, 304, "", true},
      {"101 ends the HTTP conversation", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false,
       Ending::complete, 101, "", false},
      {"until the close", "HTTP/1.1 200 OK\r\n\r\nuntil the end", false, Ending::complete, 200,
       "until the end", false},
      {"connection close",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\n"
       "Content-Length: 1\r\n\r\nx",
       false, Ending::complete, 200, "x", false},
      {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, Ending::complete,
       200, "x", false},
      {"HTTP/1.0 keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx", false,
       Ending::complete, 200, "x", true},
      // HTTP/1.0 has no transfer codings: the body is read by the one
      // given, and the connection ends whatever it says of itself.
      {"HTTP/1.0 with a transfer coding ends its connection",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       false, Ending::complete, 200, "ok", false},
      {"HTTP/1.0 with a transfer coding, no body for HEAD, the connection ends",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", true,
       Ending::complete, 200, "", false},
      {"bytes after the answer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1", false,
       Ending::complete, 200, "ok", true},
      {"fields cleaned as on libcurl's road",
       "HTTP/1.1 200 OK\r\nX-Split: a\rInjected: b\r\nX-Fold: one\r\n two\r\nContent-Length: "
       "0\r\n\r\n",
       false,
       Ending::complete,
       200,
       "",
       true,
       {{"X-Split", "a Injected: b"}, {"X-Fold", "one two"}, {"Content-Length", "0"}}},
      {"another protocol", "SSH-2.0-OpenSSH\r\n\r\n", false, Ending::head_invalid},
      {"HTTP/2 status line", "HTTP/2 200\r\n\r\n", false, Ending::head_invalid},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", false, Ending::head_invalid},
      {"status glued to its reason", "HTTP/1.1 200OK\r\n\r\n", false, Ending::head_invalid},
      {"a field name with a blank", "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", false,
       Ending::head_invalid},
      {"content-lengths that differ",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", false,
       Ending::head_invalid},
      {"content-length with a sign", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello", false,
       Ending::head_invalid},
      {"content-length not a number", "HTTP/1.1 200 OK\r\nContent-Length: five\r\n\r\n", false,
       Ending::head_invalid},
      {"head over the limit",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(kHeadLimit, 'a') + "\r\n\r\n", false,
       Ending::head_too_large},
      {"unfinished head line over the limit",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(kHeadLimit, 'a'), false, Ending::head_too_large},
      {"bad chunk size", kChunkedHead + "zz\r\nabc\r\n0\r\n\r\n", false, Ending::body_invalid, 200},
      {"chunk size with junk", kChunkedHead + "3x\r\nabc\r\n0\r\n\r\n", false, Ending::body_invalid,
       200},
      {"chunk size beyond 64 bits", kChunkedHead + "10000000000000000\r\n", false,
       Ending::body_invalid, 200},
      {"chunk data without its line end", kChunkedHead + "2\r\nabX1\r\nc\r\n0\r\n\r\n", false,
       Ending::body_invalid, 200, "ab"},
      {"chunk data too long", kChunkedHead + "2\r\nabc\r\n0\r\n\r\n", false, Ending::body_invalid,
       200, "ab"},
      {"chunk extension over the limit",
       kChunkedHead + "1;" + std::string(kHeadLimit, 'e') + "\r\na\r\n0\r\n\r\n", false,
       Ending::body_invalid, 200},
      {"trailer section over the limit",
       kChunkedHead + "0\r\nX-T: " + std::string(kHeadLimit, 't') + "\r\n\r\n", false,
       Ending::body_invalid, 200},
      {"closed before the length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst", false,
       Ending::closed_too_soon, 200, "first"},
      {"closed before the last chunk", kChunkedHead + "5\r\nfirst\r\n", false,
       Ending::closed_too_soon, 200, "first"},
      {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-", false, Ending::closed_too_soon},
      {"closed before any answer", "", false, Ending::closed_too_soon},
  };
  return table;
}

void expect_read(const Row& row, const Read& got, const std::string& how) {
  EXPECT_EQ(got.ending, row.ending) << row.name << " " << how;
  EXPECT_EQ(got.status, row.status) << row.name << " " << how;
  EXPECT_EQ(got.body, row.body) << row.name << " " << how;
  if (row.ending == Ending::complete) {
    EXPECT_EQ(got.reusable, row.reusable) << row.name << " " << how;
  }
  if (!row.fields.empty()) {
    EXPECT_EQ(got.fields, row.fields) << row.name << " " << how;
  }
}

TEST(ResponseReader, ReadsAnswersWhole) {
  for (const Row& row : rows())
    expect_read(row, read_response({row.wire}, row.head_request), "whole");
}

// However the bytes are split on their way in, the reader gives the same.
TEST(ResponseReader, ReadsAnswersSplitAnywhere) {
  for (const Row& row : rows()) {
    if (row.wire.size() > 4096) continue;  // the limit rows: whole only
    for (std::size_t at = 1; at < row.wire.size(); ++at) {
      expect_read(row,
                  read_response({row.wire.substr(0, at), row.wire.substr(at)}, row.head_request),
                  "split at " + std::to_string(at));
    }
    std::vector<std::string> bytes;
    for (char c : row.wire) bytes.emplace_back(1, c);
    expect_read(row, read_response(bytes, row.head_request), "byte by byte");
  }
}

}  // namespace
}  // namespace vlq::http::detail
