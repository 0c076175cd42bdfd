/*
 * Checks community::Document validation, the binding of a fetched community::Session to the saved
 * token and offering, and how strictly the document reader treats each nesting level.
 * good_document and good_session build records that pass. Each table row changes a fresh copy
 * through a function pointer and names the expected message, where an empty message means success.
 * Rows that make two changes show which rule is checked first.
 */
#include "records/community_document.hpp"

#include "base/constants.hpp"
#include "base/crypto.hpp"
#include "records/entry_points.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vlq {
namespace {

// It is 43 bytes, the three-byte prefix plus 40 letters, inside the 32 to 256 byte range the token
// rows probe.
const std::string kToken = "vc_" + std::string(40, 'T');

community::Selection offering() {
  community::Selection o;
  o.provider_id = "host";
  o.endpoint_id = "ep";
  o.offering_id = "offer";
  o.material_revision_id = "m";
  o.price_revision_id = "p";
  o.privacy_revision_id = "v";
  o.base_url = "https://host.example/v1";
  o.auth_mode = "bearer";
  o.served_model_id = "model";
  o.profile = "vlq.chat.v1";
  o.privacy = JsonValue::empty_object();
  o.price = JsonValue::empty_object();
  o.provider_name = "Host";
  o.connection_id = "conn";
  o.tenant = "tenant";
  return o;
}

community::Document good_document() {
  community::Document d;
  d.format = "vlq-community-connection";
  d.version = 4;
  d.community = offering();
  d.gateway.origin = std::string(SERVICE_BASE_URL);
  d.gateway.audience = community_audience();
  d.gateway.access_token = SecretString(kToken);
  d.gateway.connection_id = "conn";
  // The consent revision must be the community one and private_bootstrap must be true; the rows
  // below refuse the hosted revision and a false flag.
  d.processing_consent_revision = std::string(COMMUNITY_CONSENT_REVISION);
  d.private_bootstrap = true;
  return d;
}

TEST(CommunityDocument, ValidationRulesInOrder) {
  using D = community::Document;
  struct Row {
    const char* name;
    void (*change)(D&);
    std::string_view message;
  };
  // The token rows fix the accepted length at 32 to 256 bytes. The prefix plus 28 letters is 31
  // bytes and is refused, plus 29 is 32 and passes, plus 253 is 256 and passes, and plus 254 is
  // 257 and is refused.
  const Row rows[] = {
      {"good", [](D&) {}, ""},
      {"bad offering and bad format",
       [](D& d) {
         // Clearing the tenant breaks the offering and changing the format breaks the document.
         // The identity message shows the offering is checked first.
         d.community.tenant.clear();
         // From a temporary: GCC 12 at -O3 takes the literal's copy for an
         // overlapping one (a false -Wrestrict).
         d.format = std::string("x");
       },
       kCommunityIdentityMessage},
      {"version 3", [](D& d) { d.version = 3; }, kCommunityDocumentMessage},
      {"version 5", [](D& d) { d.version = 5; }, kCommunityDocumentMessage},
      {"hosted consent",
       [](D& d) { d.processing_consent_revision = std::string(HOSTED_CONSENT_REVISION); },
       kCommunityDocumentMessage},
      {"not private", [](D& d) { d.private_bootstrap = false; }, kCommunityDocumentMessage},
      {"origin with a slash", [](D& d) { d.gateway.origin += "/"; }, kCommunityDocumentMessage},
      {"managed audience",
       [](D& d) { d.gateway.audience = std::string(SERVICE_BASE_URL) + "/connect"; },
       kCommunityDocumentMessage},
      {"no connection id and no token",
       [](D& d) {
         // With both gone the general document message is given; with only the token gone, the
         // token-missing message is given.
         d.gateway.connection_id.reset();
         d.gateway.access_token.reset();
       },
       kCommunityDocumentMessage},
      {"connection id in another case", [](D& d) { d.gateway.connection_id = "Conn"; },
       kCommunityDocumentMessage},
      {"no token", [](D& d) { d.gateway.access_token.reset(); }, kCommunityTokenMissingMessage},
      {"31-byte token",
       [](D& d) { d.gateway.access_token = SecretString("vc_" + std::string(28, 'a')); },
       kCommunityTokenInvalidMessage},
      {"32-byte token",
       [](D& d) { d.gateway.access_token = SecretString("vc_" + std::string(29, 'a')); }, ""},
      {"256-byte token",
       [](D& d) { d.gateway.access_token = SecretString("vc_" + std::string(253, 'a')); }, ""},
      {"257-byte token",
       [](D& d) { d.gateway.access_token = SecretString("vc_" + std::string(254, 'a')); },
       kCommunityTokenInvalidMessage},
      {"tab in token",
       [](D& d) { d.gateway.access_token = SecretString("vc_" + std::string(29, 'a') + "\t"); },
       kCommunityTokenInvalidMessage},
      {"upper-case prefix",
       [](D& d) { d.gateway.access_token = SecretString("VC_" + std::string(29, 'a')); },
       kCommunityTokenInvalidMessage},
      {"account prefix",
       [](D& d) { d.gateway.access_token = SecretString("vq_" + std::string(29, 'a')); },
       kCommunityTokenInvalidMessage},
  };
  // Each row edits a fresh good_document, so no row's change leaks into the next.
  for (const Row& row : rows) {
    community::Document d = good_document();
    row.change(d);
    auto r = validate_community_document(d);
    if (row.message.empty()) {
      EXPECT_TRUE(r) << row.name << ": " << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error().message, row.message) << row.name;
    }
  }
}

// This session binds to kToken and offering(): its digest is sha256_hex of the token, its audience
// is community_audience(), its maximum age is 300 seconds and its server time is 0.
community::Session good_session() {
  community::Session s;
  s.tenant_id = "tenant";
  s.connection_id = "conn";
  s.token_sha256 = sha256_hex(kToken);
  s.server_time = 0;
  s.envelope_audience = community_audience();
  s.envelope_max_age_seconds = 300;
  s.community = offering();
  return s;
}

TEST(CommunitySessionBinding, EveryFieldIsBound) {
  using S = community::Session;
  struct Row {
    const char* name;
    void (*change)(S&);
    std::string_view message;
  };
  // Only the provider name may change. An offering that no longer validates gets the destination
  // message, and any other difference gets the changed message.
  const Row rows[] = {
      {"good", [](S&) {}, ""},
      {"new display name", [](S& s) { s.community.provider_name = "Renamed"; }, ""},
      {"offering now invalid", [](S& s) { s.community.base_url = "nope"; },
       kCommunityDestinationMessage},
      {"other price", [](S& s) { s.community.price = JsonValue::non_negative(1); },
       kCommunityChangedMessage},
      {"other tenant", [](S& s) { s.tenant_id = "tenant2"; }, kCommunityChangedMessage},
      {"other connection", [](S& s) { s.connection_id = "conn2"; }, kCommunityChangedMessage},
      {"upper-case digest",
       [](S& s) {
         // The digest is compared byte for byte, so an upper-cased copy of the same hex is
         // refused.
         for (char& c : s.token_sha256)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       kCommunityChangedMessage},
      {"audience with a slash", [](S& s) { s.envelope_audience += "/"; }, kCommunityChangedMessage},
      {"max age 299", [](S& s) { s.envelope_max_age_seconds = 299; }, kCommunityChangedMessage},
      {"max age 301", [](S& s) { s.envelope_max_age_seconds = 301; }, kCommunityChangedMessage},
      {"server time -1", [](S& s) { s.server_time = -1; }, kCommunityChangedMessage},
  };
  for (const Row& row : rows) {
    community::Session s = good_session();
    row.change(s);
    // The session is checked against the raw token and a fresh offering(). A maximum age of 299 or
    // 301 is refused, and so is a server time of -1, while 300 and 0 pass.
    auto r = check_community_session_binding(s, kToken, offering());
    if (row.message.empty()) {
      EXPECT_TRUE(r) << row.name << ": " << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error().message, row.message) << row.name;
    }
  }
}

TEST(CommunityDocument, ReaderStrictnessDiffersByLevel) {
  // The offering carries every key, client and mode included. UNKNOWN marks where doc splices in
  // extra offering members.
  const std::string offering_json =
      R"({"provider_id":"p","endpoint_id":"e","offering_id":"o","material_revision_id":"m",)"
      R"("price_revision_id":"pr","privacy_revision_id":"pv","base_url":"https://h/v1","auth_mode":"none",)"
      R"("served_model_id":"s","profile":"vlq.chat.v1","capabilities":null,"privacy":{},"price":{},)"
      R"("provider_name":"n","connection_id":"c","tenant":"t","client":"hermes","mode":"agent"UNKNOWN})";
  auto doc = [&](const std::string& offering_extra, const std::string& gateway_extra,
                 const std::string& extra) {
    std::string o = offering_json;
    // 7 is the length of UNKNOWN, so the placeholder is replaced whole.
    o.replace(o.find("UNKNOWN"), 7, offering_extra);
    // The top level has six members: format, version, community, gateway,
    // processing_consent_revision and private_bootstrap.
    return R"({"format":"f","version":4,"community":)" + o +
           R"(,"gateway":{"origin":"o","audience":"a")" + gateway_extra +
           R"(},"processing_consent_revision":"r","private_bootstrap":true)" + extra + "}";
  };
  struct Row {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The offering level ignores unknown keys, while the gateway and the top level refuse them. The
  // top level also refuses a key in another case, a repeated key, a null flag and version 256.
  const Row rows[] = {
      {"plain", doc("", "", ""), true},
      {"unknown key in the offering", doc(R"(,"x":{})", "", ""), true},
      {"unknown key in the gateway", doc("", R"(,"x":1)", ""), false},
      {"seventh member", doc("", "", R"(,"x":1)"), false},
      {"member in another case", doc("", "", R"(,"Format":"f")"), false},
      {"member twice", doc("", "", R"(,"version":4)"), false},
      {"flag null", doc("", "", "").replace(doc("", "", "").find("true"), 4, "null"), false},
      {"version 256", doc("", "", "").replace(doc("", "", "").find(":4,"), 3, ":256,"), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(read_json_text_tracked<community::Document>(row.text).has_value(), row.accepted)
        << row.name;
  }
}

}  // namespace
}  // namespace vlq
