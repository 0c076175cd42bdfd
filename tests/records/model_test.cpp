/*
 * Checks the Model record: reading it from object or positional array form through every entry
 * point, writing it with absent fields left out, and the order in which validate_model reports a
 * bad id, a bad limit and a bad effort label. As the direct writer shows, the seven fields in
 * declaration order are the id, two limits, three booleans and the effort label.
 */
#include "records/model.hpp"

#include "records/entry_points.hpp"
#include "records/json_write.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vlq {
namespace {

TEST(Model, ReadingFormsAndPresence) {
  struct Row {
    const char* text;
    bool accepted;
    Model expected;
  };
  // Null counts as absent in both forms, and an array may stop after the id but holds at most
  // seven elements. Names are case-sensitive and unknown keys are refused. Limits must be
  // non-negative integers and flags real booleans, so -1, 1.0 and "true" fail.
  const Row rows[] = {
      {R"({"id":"m"})", true, {"m", {}, {}, {}, {}, {}, {}}},
      {R"(["m"])", true, {"m", {}, {}, {}, {}, {}, {}}},
      {R"(["m",null,null,null,null,null,null])", true, {"m", {}, {}, {}, {}, {}, {}}},
      {R"(["m",1,2,false,true,null,"low"])", true, {"m", 1, 2, false, true, {}, "low"}},
      {R"({"vision":false,"id":"m","tool_call":null})", true, {"m", {}, {}, false, {}, {}, {}}},
      {R"([])", false, {}},
      {R"(["m",1,2,false,true,null,"low",8])", false, {}},
      {R"({"id":null})", false, {}},
      {R"({"context":1})", false, {}},
      {R"({"id":"m","Vision":true})", false, {}},
      {R"({"id":"m","context":-1})", false, {}},
      {R"({"id":"m","context":1.0})", false, {}},
      {R"({"id":"m","vision":"true"})", false, {}},
  };
  for (const Row& row : rows) {
    // Each row must give the same verdict and value through every entry in kAllEntries.
    for (Entry entry : kAllEntries) {
      auto r = read_via<Model>(entry, row.text);
      ASSERT_EQ(r.has_value(), row.accepted) << row.text << " via " << entry;
      if (row.accepted) {
        EXPECT_EQ(*r, row.expected) << row.text << " via " << entry;
      }
    }
  }
}

TEST(Model, WritersLeaveAbsentFieldsOut) {
  Model only_id{"m", {}, {}, {}, {}, {}, {}};
  // model_to_value builds a JsonValue, whose keys come out sorted, while passing the Model
  // straight to the writer keeps declaration order: compare "context" first below with "id" first
  // after it.
  EXPECT_EQ(write_json_compact(model_to_value(only_id)), R"({"id":"m"})");
  EXPECT_EQ(write_json_indented(only_id), "{\n  \"id\": \"m\"\n}");

  Model full{"m", 65536, 8192, false, true, true, "high"};
  EXPECT_EQ(write_json_compact(model_to_value(full)),
            R"({"context":65536,"default_reasoning_effort":"high","id":"m","output":8192,)"
            R"("reasoning":true,"tool_call":true,"vision":false})");
  EXPECT_EQ(write_json_compact(full),
            R"({"id":"m","context":65536,"output":8192,"vision":false,"reasoning":true,)"
            R"("tool_call":true,"default_reasoning_effort":"high"})");
  JsonValue obj;
  obj.set("model", JsonValue::string("old"));
  // The old "model" string is replaced by the record's object.
  put_model_entry(obj, only_id);
  EXPECT_EQ(write_json_compact(obj), R"({"model":{"id":"m"}})");
}

TEST(Model, ValidationRulesInOrder) {
  const std::string allowed_256(256, 'a');
  struct Row {
    const char* name;
    Model model;
    std::string_view message;  // empty: accepted
  };
  // The id must be 1 to 256 bytes, with no space or non-ASCII byte, no lower-case key-like prefix
  // at its start, and not exactly "prototype" or "constructor". A zero limit fails even when the
  // other limit is absent. The effort label must be non-empty lower case with no spaces. The last
  // two rows show the id is checked before the limits, and the limits before the effort.
  const Row rows[] = {
      {"plain id", {"meta/llama-3.1+x:1@b_c", {}, {}, {}, {}, {}, {}}, ""},
      {"256 bytes", {allowed_256, {}, {}, {}, {}, {}, {}}, ""},
      {"257 bytes", {allowed_256 + "a", {}, {}, {}, {}, {}, {}}, kModelIdMessage},
      {"empty id", {"", {}, {}, {}, {}, {}, {}}, kModelIdMessage},
      {"space", {"a b", {}, {}, {}, {}, {}, {}}, kModelIdMessage},
      {"non-ASCII letter", {"mod\xC3\xA9l", {}, {}, {}, {}, {}, {}}, kModelIdMessage},
      {"OpenAI key prefix", {"sk-abc", {}, {}, {}, {}, {}, {}}, kModelIdMessage},
      {"NVIDIA key prefix alone", {"nvapi-", {}, {}, {}, {}, {}, {}}, kModelIdMessage},
      {"Hugging Face prefix", {"hf_model", {}, {}, {}, {}, {}, {}}, kModelIdMessage},
      {"prefix later in the id", {"model-sk-1", {}, {}, {}, {}, {}, {}}, ""},
      {"prefix in upper case", {"SK-model", {}, {}, {}, {}, {}, {}}, ""},
      {"prototype", {"prototype", {}, {}, {}, {}, {}, {}}, kModelIdMessage},
      {"constructor", {"constructor", {}, {}, {}, {}, {}, {}}, kModelIdMessage},
      {"Prototype", {"Prototype", {}, {}, {}, {}, {}, {}}, ""},
      {"constructors", {"constructors", {}, {}, {}, {}, {}, {}}, ""},
      {"context 0", {"m", 0, 5, {}, {}, {}, {}}, kModelLimitMessage},
      {"output 0 without context", {"m", {}, 0, {}, {}, {}, {}}, kModelLimitMessage},
      {"largest limits", {"m", 18446744073709551615ull, 1, {}, {}, {}, {}}, ""},
      {"effort label", {"m", {}, {}, {}, {}, {}, "xhigh"}, ""},
      {"effort capitalised", {"m", {}, {}, {}, {}, {}, "High"}, kModelEffortMessage},
      {"effort with a space", {"m", {}, {}, {}, {}, {}, " high"}, kModelEffortMessage},
      {"effort empty", {"m", {}, {}, {}, {}, {}, ""}, kModelEffortMessage},
      {"bad id and bad effort", {"a b", {}, {}, {}, {}, {}, "x"}, kModelIdMessage},
      {"bad limit and bad effort", {"m", 0, {}, {}, {}, {}, "x"}, kModelLimitMessage},
  };
  for (const Row& row : rows) {
    auto r = validate_model(row.model);
    if (row.message.empty()) {
      EXPECT_TRUE(r) << row.name;
    } else {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error().message, row.message) << row.name;
    }
  }
}

}  // namespace
}  // namespace vlq
