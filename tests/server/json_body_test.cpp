/*
 * Exercises reading a JSON request body in two steps. read_json_body_text checks the content type
 * and buffers the body up to the request's limit, then parse_json_body turns that text into a
 * record. A local Pick record, described by a RecordForm, gives the parser a target. extract
 * drives a fake request through both steps and folds the result, or the first rejection, into an
 * Outcome. The tables pin which content types count as JSON and the status and message each
 * failure gives; the last tests check that messages don't quote values and that the fixed answers
 * render as expected.
 */
#include "server/json_body.hpp"

#include "records/record_form.hpp"
#include "support/fake_body.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

namespace vlq {
namespace {

// The smallest useful target: one required string field, so a missing, repeated, unknown or
// wrongly typed key each has a rule to break.
struct Pick {
  std::string offering_id;
};

// The field table and form that read_field below hands to read_record, which reads a Pick by them.
constexpr FieldSpec kPickFields[] = {required_field<&Pick::offering_id>("offering_id")};
constexpr RecordForm kPickForm{"Pick", kPickFields};

bool read_field(JsonSource& source, Pick& pick) {
  return read_record(source, kPickForm, &pick);
}

// On success, ok and the parsed id; otherwise the Error, with status and message, from whichever
// step refused the body.
struct Outcome {
  bool ok = false;
  std::string offering_id;
  Error rejection;
};

// limit defaults to 64 bytes. fail_after, when set, goes to the fake body; the unreadable-body
// test sets it so that the read fails partway.
Outcome extract(std::optional<std::string> content_type, std::string body, std::size_t limit = 64,
                std::optional<std::size_t> fail_after = std::nullopt) {
  http::Headers headers;
  // The header is added only when a value is given, so nullopt tests a request that has none.
  if (content_type) headers.add("content-type", *content_type);
  test::FakeBody fake(std::move(body));
  fake.fail_after = fail_after;
  http::Request request("POST", "/api/community/export", 11, std::move(headers), fake);
  // The limit must be set before reading. The over-limit row's body is 78 bytes, made of 16 bytes
  // of prefix, 60 'a's and 2 closing bytes, which is past 64; the accepted bodies fit within it.
  request.set_body_limit(limit);
  auto text = test::run_awaitable(read_json_body_text(request));
  // A content-type or buffering rejection returns here, so such a body never reaches the parser.
  if (!text) return {false, {}, text.error()};
  auto pick = parse_json_body<Pick>(text->view());
  if (!pick) return {false, {}, pick.error()};
  return {true, pick->offering_id, {}};
}

TEST(JsonBody, ContentTypes) {
  struct Row {
    const char* value;
    bool json;
  } rows[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"APPLICATION/JSON", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"application/", false},
      {"application/json;", false},
      {"application/json; charset", false},
      {" application/json", false},
      {"application json", false},
      {"", false},
  };
  // Rows show the media type is matched without regard to case and that a +json suffix counts. A
  // parameter list must be complete: a trailing ";" or a charset with no value is refused, as is a
  // leading space or a missing subtype.
  for (const auto& row : rows) EXPECT_EQ(is_json_content_type(row.value), row.json) << row.value;
}

TEST(JsonBody, ExtractionAndItsRejections) {
  struct Row {
    const char* name;
    std::optional<std::string> content_type;
    std::string body;
    std::uint16_t status;  // 0 when accepted
    std::string text;      // the whole answer, or its beginning when it ends in "..."
  } rows[] = {
      {"object", "application/json", R"({"offering_id":"abc"})", 0, ""},
      {"array form", "application/json; charset=utf-8", R"(["abc"])", 0, ""},
      {"white space after", "application/vnd.x+json", "{\"offering_id\":\"abc\"} \r\n\t", 0, ""},
      {"no content type", std::nullopt, R"({"offering_id":"abc"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"plain text", "text/plain", R"({"offering_id":"abc"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"over the limit", "application/json", R"({"offering_id":")" + std::string(60, 'a') + "\"}",
       413, "Failed to buffer the request body: length limit exceeded"},
      {"empty", "application/json", "", 400, "Failed to parse the request body as JSON: ..."},
      {"truncated", "application/json", R"({"offering_id":)", 400,
       "Failed to parse the request body as JSON: ..."},
      {"text after the value", "application/json", R"({"offering_id":"a"} x)", 400,
       "Failed to parse the request body as JSON: ..."},
      {"unknown key", "application/json", R"({"offering_id":"a","extra":1})", 422,
       "Failed to deserialize the JSON body into the target type: ..."},
      {"repeated key", "application/json", R"({"offering_id":"a","offering_id":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: ..."},
      {"missing key", "application/json", "{}", 422,
       "Failed to deserialize the JSON body into the target type: ..."},
      {"wrong type", "application/json", R"({"offering_id":7})", 422,
       "Failed to deserialize the JSON body into the target type: ..."},
      {"neither object nor array", "application/json", "\"abc\"", 422,
       "Failed to deserialize the JSON body into the target type: ..."},
  };
  // Failures map to statuses this way: 415 for the content type, 413 for size, 400 for text that
  // isn't JSON, and 422 for JSON that doesn't fit Pick.
  for (const auto& row : rows) {
    const Outcome outcome = extract(row.content_type, row.body);
    if (row.status == 0) {
      EXPECT_TRUE(outcome.ok) << row.name << ": " << outcome.rejection.message;
      // The object form and the one-element array form must both fill the same single field.
      EXPECT_EQ(outcome.offering_id, "abc") << row.name;
      continue;
    }
    EXPECT_FALSE(outcome.ok) << row.name;
    EXPECT_EQ(outcome.rejection.status, row.status) << row.name;
    const std::string_view expected = row.text;
    // These messages carry a parser-specific detail after a fixed prefix, so only the prefix is
    // compared, along with the fact that some detail follows it.
    if (expected.ends_with("...")) {
      const auto head = expected.substr(0, expected.size() - 3);
      EXPECT_TRUE(outcome.rejection.message.starts_with(head))
          << row.name << ": " << outcome.rejection.message;
      EXPECT_GT(outcome.rejection.message.size(), head.size()) << row.name;
    } else {
      EXPECT_EQ(outcome.rejection.message, expected) << row.name;
    }
  }
}

TEST(JsonBody, AnUnreadableBodyIsA400WithTheReadError) {
  // A read that fails partway is a 400 carrying the read's own error after the buffering prefix,
  // not the 413 used for length.
  const Outcome outcome = extract("application/json", R"({"offering_id":"abc"})", 64, 5);
  EXPECT_EQ(outcome.rejection.status, 400);
  EXPECT_EQ(outcome.rejection.message, "Failed to buffer the request body: connection reset");
}

TEST(JsonBody, DescriptionsNameTheFieldButNeverQuoteValues) {
  // The array value gets past buffering and fails at the field, so the 422 message must name
  // offering_id without containing any of the value.
  const Outcome outcome = extract("application/json", R"({"offering_id":["sk-live-secret"]})", 128);
  EXPECT_EQ(outcome.rejection.status, 422);
  EXPECT_NE(outcome.rejection.message.find("offering_id"), std::string::npos)
      << outcome.rejection.message;
  EXPECT_EQ(outcome.rejection.message.find("sk-live"), std::string::npos)
      << outcome.rejection.message;
}

TEST(JsonBody, Answers) {
  // This fixed answer is JSON with status 400 and the same message whatever went wrong.
  http::Response setup = render_invalid_local_json_request();
  EXPECT_EQ(setup.status, 400);
  EXPECT_EQ(setup.headers.first("content-type"), "application/json");
  EXPECT_EQ(setup.body.fixed_bytes(),
            R"({"error":"Invalid local JSON request; secret values are never echoed"})");

  // In contrast, render_json_body_rejection passes the rejection's own status and message through
  // as plain text.
  http::Response standard = render_json_body_rejection({"Expected", 415});
  EXPECT_EQ(standard.status, 415);
  EXPECT_EQ(standard.headers.first("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(standard.body.fixed_bytes(), "Expected");
}

}  // namespace
}  // namespace vlq
