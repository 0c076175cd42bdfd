/*
 * Tests the shape rules of the account and community session readers by table; each row is a JSON
 * text and whether it is accepted. session_json builds a session object from the seven account
 * keys. A row can swap the envelope key, append members, or change the server time text.
 */
#include "records/session.hpp"

#include "records/entry_points.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vlq {
namespace {

const std::string kKey = R"({"kid":"k1","suite":"s","public_key":"pk"})";
const std::string kOffering =
    R"({"provider_id":"p","endpoint_id":"e","offering_id":"o","material_revision_id":"m",)"
    R"("price_revision_id":"pr","privacy_revision_id":"pv","base_url":"https://h/v1","auth_mode":"none",)"
    R"("served_model_id":"s","profile":"vlq.chat.v1","capabilities":null,"privacy":{},"price":{},)"
    R"("provider_name":"n","connection_id":"c","tenant":"t","client":"hermes","mode":"agent","later":1})";

// extra is appended inside the outer object after envelope_key, so it must begin with a comma.
std::string session_json(const std::string& key = kKey, const std::string& extra = "",
                         const std::string& server_time = "1700000000") {
  return R"({"tenant_id":"t","connection_id":"c","token_sha256":"d","server_time":)" + server_time +
         R"(,"envelope_audience":"a","envelope_max_age_seconds":300,"envelope_key":)" + key +
         extra + "}";
}

TEST(Session, AccountSessionIsStrict) {
  struct Row {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The envelope key is read strictly: no extra key, exactly three array elements, and a string
  // kid. Its contents are not checked, since an empty kid passes. server_time is a signed 64-bit
  // integer: -1 passes, while 2^63 and 1.0 do not. The array form holds exactly seven elements.
  const Row rows[] = {
      {"all seven keys", session_json(), true},
      {"eighth key", session_json(kKey, R"(,"extra":1)"), false},
      {"extra key in the envelope key",
       session_json(R"({"kid":"k","suite":"s","public_key":"p","x":1})"), false},
      {"envelope key as array", session_json(R"(["","s","p"])"), true},
      {"envelope key of two", session_json(R"(["k","s"])"), false},
      {"kid as number", session_json(R"({"kid":1,"suite":"s","public_key":"p"})"), false},
      {"server time -1", session_json(kKey, "", "-1"), true},
      {"server time beyond i64", session_json(kKey, "", "9223372036854775808"), false},
      {"server time 1.0", session_json(kKey, "", "1.0"), false},
      {"array of seven", R"(["t","c","d",1,"a",300,["k","s","p"]])", true},
      {"array of six", R"(["t","c","d",1,"a",300])", false},
      {"array of eight", R"(["t","c","d",1,"a",300,["k","s","p"],1])", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(read_session(row.text).has_value(), row.accepted) << row.name;
}

TEST(Session, CommunitySessionIgnoresUnknownKeysButNotInsideTheKey) {
  struct Row {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Begins with a comma so it can be passed as the extra members of session_json.
  const std::string with_offering = R"(,"community":)" + kOffering;
  // Unknown outer keys are skipped. community, however, is required and must be one object rather
  // than a list, and a negative max age is refused. The array form needs the offering as an eighth
  // element.
  const Row rows[] = {
      {"eight keys and extras", session_json(kKey, with_offering + R"(,"extra":[1,{}])"), true},
      {"without community", session_json(kKey, R"(,"extra":1)"), false},
      {"extra key in the envelope key",
       session_json(R"({"kid":"k","suite":"s","public_key":"p","x":1})", with_offering), false},
      {"list of offerings", session_json(kKey, R"(,"community":[)" + kOffering + "]"), false},
      {"max age -1",
       R"({"tenant_id":"t","connection_id":"c","token_sha256":"d","server_time":1,"envelope_audience":"a",)"
       R"("envelope_max_age_seconds":-1,"envelope_key":)" +
           kKey + with_offering + "}",
       false},
      {"array of seven", R"(["t","c","d",1,"a",0,["k","s","p"]])", false},
      {"array of eight", R"(["t","c","d",1,"a",0,["k","s","p"],)" + kOffering + "]", true},
  };
  for (const Row& row : rows) {
    // The community reader takes an already parsed value, so each text must first be valid JSON.
    auto parsed = parse_json_value(row.text);
    ASSERT_TRUE(parsed) << row.name;
    EXPECT_EQ(community_session_from_value(std::move(*parsed)).has_value(), row.accepted)
        << row.name;
  }
}

}  // namespace
}  // namespace vlq
