/*
 * Tests the hosted and local selection records. It checks validation of a local runtime endpoint
 * against a table of URLs, the order in which the model and the URL are checked, the shape rules
 * of the JSON readers, and the key order of the value forms. Each table row pairs an input with
 * the one outcome expected, so a failing row is reported by its input.
 */
#include "records/selection.hpp"

#include "records/entry_points.hpp"
#include "records/json_write.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vlq {
namespace {

// Builds a local selection with only the model id set and the other six model members left empty,
// so the endpoint rows differ only in base_url.
LocalSelection local(std::string base_url, std::string model = "m") {
  return {std::move(base_url), {std::move(model), {}, {}, {}, {}, {}, {}}, ClientKind::codex_toml};
}

TEST(LocalSelection, EndpointTable) {
  struct Row {
    std::string base_url;
    // On success validate_local_selection yields the normalised origin, which drops the path; on
    // failure it yields an error message, so one string column covers both.
    std::string_view outcome;  // the origin, or the refusal message
  };
  const Row rows[] = {
      {"http://127.0.0.1:1234/v1", "http://127.0.0.1:1234"},
      {"http://[::1]:8080/v1", "http://[::1]:8080"},
      {"  HTTP://127.0.0.1:1234/v1 \t", "http://127.0.0.1:1234"},
      {"http://127.1:1234/v1", "http://127.0.0.1:1234"},
      {"http://0x7f.0.0.1:1234/v1", "http://127.0.0.1:1234"},
      {"http://0177.0.0.1:1234/v1", "http://127.0.0.1:1234"},
      {"http://[0:0:0:0:0:0:0:1]:1234/v1", "http://[::1]:1234"},
      {"http://127.0.0.1:01234/v1", "http://127.0.0.1:1234"},
      {"http://127.0.0.1:0/v1", "http://127.0.0.1:0"},
      {"http://127.0.0.1:1234/x/../v1", "http://127.0.0.1:1234"},
      {"http://127.0.0.1:1234/x/%2e%2E/v1", "http://127.0.0.1:1234"},
      {"http:\\\\127.0.0.1:1234\\v1", "http://127.0.0.1:1234"},
      {"http://@127.0.0.1:1234/v1", "http://127.0.0.1:1234"},
      {"http://127.0.0.1:12\n34/v1", "http://127.0.0.1:1234"},
      {"http:127.0.0.1:1234/v1", "http://127.0.0.1:1234"},
      {"", kLocalUrlUnparsableMessage},
      {"127.0.0.1:1234/v1", kLocalUrlUnparsableMessage},
      {"http://127.0.0.1:65536/v1", kLocalUrlUnparsableMessage},
      {"http://[::1%25lo]:1234/v1", kLocalUrlUnparsableMessage},
      {"http://127.0.0.1:12a4/v1", kLocalUrlUnparsableMessage},
      {"http://localhost:1234/v1", kLocalUrlRestrictedMessage},
      {"http://127.0.0.2:1234/v1", kLocalUrlRestrictedMessage},
      {"http://0.0.0.0:1234/v1", kLocalUrlRestrictedMessage},
      {"http://192.168.1.10:1234/v1", kLocalUrlRestrictedMessage},
      {"http://[::ffff:127.0.0.1]:1234/v1", kLocalUrlRestrictedMessage},
      {"https://127.0.0.1:1234/v1", kLocalUrlRestrictedMessage},
      {"http://127.0.0.1/v1", kLocalUrlRestrictedMessage},
      {"http://127.0.0.1:80/v1", kLocalUrlRestrictedMessage},
      {"http://127.0.0.1:080/v1", kLocalUrlRestrictedMessage},
      {"http://127.0.0.1:/v1", kLocalUrlRestrictedMessage},
      {"http://127.0.0.1:1234", kLocalUrlRestrictedMessage},
      {"http://127.0.0.1:1234/v1/", kLocalUrlRestrictedMessage},
      {"http://127.0.0.1:1234/V1", kLocalUrlRestrictedMessage},
      {"http://127.0.0.1:1234/%76%31", kLocalUrlRestrictedMessage},
      {"http://127.0.0.1:1234/v1/models", kLocalUrlRestrictedMessage},
      {"http://127.0.0.1:1234/v1?", kLocalUrlRestrictedMessage},
      {"http://127.0.0.1:1234/v1#", kLocalUrlRestrictedMessage},
      {"http://user@127.0.0.1:1234/v1", kLocalUrlRestrictedMessage},
      {"http://:pass@127.0.0.1:1234/v1", kLocalUrlRestrictedMessage},
  };
  for (const Row& row : rows) {
    auto r = validate_local_selection(local(row.base_url));
    const std::string outcome = r ? *r : r.error().message;
    EXPECT_EQ(outcome, row.outcome) << row.base_url;
  }
}

TEST(LocalSelection, TheModelIsCheckedFirst) {
  // The URL here is unparsable and the model id is refused, yet the model message is reported, so
  // the model check runs before the URL is looked at.
  auto r = validate_local_selection(local("not a url", "sk-secret"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kModelIdMessage);
}

TEST(Selections, ReadersRefuseWrongShapes) {
  const char* model = R"({"id":"m"})";
  // Splices the model object in for the first MODEL placeholder; 5 is the length of that
  // placeholder.
  auto with = [&](const char* fmt) {
    std::string s = fmt;
    s.replace(s.find("MODEL"), 5, model);
    return s;
  };
  // Refused in turn: an unknown key, a repeated key, a missing mode, arrays of three and of five
  // elements, and an empty object. The four-element array below is the accepted shape.
  const std::string selections_refused[] = {
      with(R"({"provider":"nvidia","model":MODEL,"client":"hermes","mode":"agent","x":1})"),
      with(
          R"({"provider":"nvidia","model":MODEL,"client":"hermes","mode":"agent","mode":"agent"})"),
      with(R"({"provider":"nvidia","model":MODEL,"client":"hermes"})"),
      with(R"(["nvidia",MODEL,"hermes"])"),
      with(R"(["nvidia",MODEL,"hermes","agent","x"])"),
      "{}",
  };
  for (const std::string& text : selections_refused)
    EXPECT_FALSE(read_json_text<Selection>(text)) << text;
  EXPECT_TRUE(read_json_text<Selection>(with(R"(["cerebras",MODEL,"hermes","mcp"])")));

  // The local form has three members. Refused here are an unknown key, a repeated key, a missing
  // client, and arrays of two and of four elements.
  const std::string local_refused[] = {
      with(R"({"base_url":"u","model":MODEL,"client":"hermes","x":1})"),
      with(R"({"base_url":"u","model":MODEL,"client":"hermes","client":"hermes"})"),
      with(R"({"base_url":"u","model":MODEL})"),
      with(R"(["u",MODEL])"),
      with(R"(["u",MODEL,"hermes","x"])"),
  };
  for (const std::string& text : local_refused) {
    // Both entry points must refuse each text, so the tracked path keeps the same shape rules as
    // the plain text path.
    for (Entry entry : {Entry::text, Entry::tracked})
      EXPECT_FALSE(read_via<LocalSelection>(entry, text)) << text;
  }
}

TEST(Selections, ValueFormsComeOutInByteOrder) {
  const Selection s{
      HostedProvider::cerebras, {"m", 5, {}, {}, {}, {}, {}}, ClientKind::hermes, ClientMode::mcp};
  // Keys come out sorted by bytes, not in declaration order. Empty optional model members are left
  // out, so the model holds only context and id.
  EXPECT_EQ(
      write_json_compact(selection_to_value(s)),
      R"({"client":"hermes","mode":"mcp","model":{"context":5,"id":"m"},"provider":"cerebras"})");
  EXPECT_EQ(write_json_compact(local_selection_to_value(local("http://127.0.0.1:1/v1"))),
            R"({"base_url":"http://127.0.0.1:1/v1","client":"codex_toml","model":{"id":"m"}})");
}

}  // namespace
}  // namespace vlq
