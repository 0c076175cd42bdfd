/*
 * Checks that the setup request readers accept only the body shapes they expect. One table feeds
 * texts through read_json_text_tracked for each record type and looks only at whether a value
 * comes back. Two focused tests follow: one inspects LocalConfig's fields to tell an empty key
 * from an absent one, and one shows ImportRequest rejecting a wrong key case, a repeated key and
 * an unknown key.
 */
#include "records/setup_bodies.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vlq {
namespace {

// Reduces a read to success or failure and drops the parsed value, so every record type fits the
// same function pointer in the Row table.
template <class T>
bool reads(const std::string& text) {
  return read_json_text_tracked<T>(text).has_value();
}

TEST(SetupBodies, ShapesAndLengths) {
  // One case: a name that tags a failing expectation, the reader to use, the input text and
  // whether it must be accepted.
  struct Row {
    const char* name;
    bool (*read)(const std::string&);
    std::string text;
    bool accepted;
  };
  // A complete selection object reused inside the LocalConfig array cases, so those rows differ
  // only in how many elements the array has.
  const std::string selection = R"({"base_url":"u","model":{"id":"m"},"client":"hermes"})";
  // Disconnect is accepted only as the one-element array; LocalConfig takes {} or one or two
  // elements but not zero or three; provider names match only in lower case or in object form; a
  // second value after the body is refused while surrounding whitespace is not.
  const Row rows[] = {
      {"disconnect empty object", &reads<Disconnect>, "{}", false},
      {"disconnect null", &reads<Disconnect>, R"({"local_only":null})", false},
      {"disconnect string", &reads<Disconnect>, R"({"local_only":"true"})", false},
      {"disconnect array", &reads<Disconnect>, "[true]", true},
      {"disconnect empty array", &reads<Disconnect>, "[]", false},
      {"disconnect two booleans", &reads<Disconnect>, "[true,false]", false},
      {"local empty object", &reads<LocalConfig>, "{}", true},
      {"local null selection only", &reads<LocalConfig>, "[null]", true},
      {"local empty array", &reads<LocalConfig>, "[]", false},
      {"local three elements", &reads<LocalConfig>, "[" + selection + R"(,"k",1])", false},
      {"local selection and key", &reads<LocalConfig>, "[" + selection + R"(,"k"])", true},
      {"provider secret", &reads<ProviderSecret>, R"({"provider":"nvidia","secret":"s"})", true},
      {"provider in upper case", &reads<ProviderSecret>, R"({"provider":"NVIDIA","secret":"s"})",
       false},
      {"provider object form", &reads<ProviderSecret>,
       R"({"provider":{"cerebras":null},"secret":"s"})", true},
      {"key with numeric secret", &reads<community::Key>, R"({"offering_id":"o","secret":5})",
       false},
      {"pick with null id", &reads<community::Pick>, R"({"offering_id":null})", false},
      {"key members sent to pick", &reads<community::Pick>, R"({"offering_id":"o","secret":"s"})",
       false},
      {"key array sent to pick", &reads<community::Pick>, R"(["o","s"])", false},
      {"remove", &reads<community::Remove>, R"(["o",false])", true},
      {"second value after the body", &reads<community::Pick>, R"({"offering_id":"o"} {})", false},
      {"whitespace around the body", &reads<community::Pick>, " \n{\"offering_id\":\"o\"}\r\n",
       true},
      {"null body", &reads<RemoveProvider>, "null", false},
      {"account secret", &reads<AccountSecret>,
       R"({"processing_consent_revision":"r","secret":"s","accepted_gateway_processing":false})",
       true},
      {"account secret short array", &reads<AccountSecret>, R"(["s",true])", false},
  };
  // EXPECT rather than ASSERT, so one failing row still lets every later row run.
  for (const Row& row : rows) EXPECT_EQ(row.read(row.text), row.accepted) << row.name;
}

TEST(SetupBodies, LocalConfigDistinguishesAnEmptyKeyFromNone) {
  // An empty string must come back as a present but empty api_key, not as an absent one; the
  // missing selection stays absent.
  auto empty_key = read_json_text_tracked<LocalConfig>(R"({"api_key":""})");
  ASSERT_TRUE(empty_key);
  ASSERT_TRUE(empty_key->api_key.has_value());
  EXPECT_TRUE(empty_key->api_key->empty());
  EXPECT_FALSE(empty_key->selection.has_value());
  // An explicit null for each member reads the same as leaving it out.
  auto none = read_json_text_tracked<LocalConfig>(R"({"api_key":null,"selection":null})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->api_key.has_value());
}

TEST(SetupBodies, ImportRequestIsStrict) {
  // The nested document is kept fixed, so each case below differs only in the outer keys.
  const std::string document =
      R"({"format":"f","version":3,"provider":["nvidia","n","a","u","p","m"],"model":["m"],"client":"hermes",)"
      R"("gateway":["o","a"],"processing_consent_revision":"r"})";
  // The three outer keys, in lower case and in any order, are accepted.
  EXPECT_TRUE(reads<ImportRequest>(
      R"({"processing_consent_revision":"r","accepted_gateway_processing":false,"document":)" +
      document + "}"));
  // Key matching is case-sensitive: "Document" does not count as "document".
  EXPECT_FALSE(reads<ImportRequest>(
      R"({"Document":)" + document +
      R"(,"accepted_gateway_processing":true,"processing_consent_revision":"r"})"));
  // A repeated key is refused even when both copies carry the same value.
  EXPECT_FALSE(reads<ImportRequest>(
      R"({"document":)" + document +
      R"(,"accepted_gateway_processing":true,"accepted_gateway_processing":true,"processing_consent_revision":"r"})"));
  // One unknown key, here "x", is enough to refuse the whole request.
  EXPECT_FALSE(reads<ImportRequest>(
      R"({"document":)" + document +
      R"(,"accepted_gateway_processing":true,"processing_consent_revision":"r","x":1})"));
}

}  // namespace
}  // namespace vlq
