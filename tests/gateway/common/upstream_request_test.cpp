/*
 * Tests the helpers that check and build upstream requests. The helpers find refused credential
 * headers by whole name in any case and match the local client's bearer exactly against a secret.
 * They also join a base URL with a path and a raw query, copy only the listed headers into a
 * client request, and add a secret header that refuses control bytes. Each test is a table of
 * rows: the loop runs the helper on each row and tags any failure with the row's name.
 */
#include "gateway/common/upstream_request.hpp"

#include "support/fake_body.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vlq {
namespace {

// Adds the pairs in the given order and keeps repeated names as separate fields; the rows that
// test "first value" and "second field" depend on that order.
http::Headers headers_of(const std::vector<std::pair<std::string, std::string>>& fields) {
  http::Headers headers;
  for (const auto& [name, value] : fields) headers.add(name, value);
  return headers;
}

TEST(UpstreamRequest, RefusedHeadersAreFoundByNameAlone) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    bool runtime;
    bool provider;
  } rows[] = {
      {"none", {{"content-type", "application/json"}, {"authorization", "Bearer x"}}, false, false},
      {"mixed case, empty value", {{"X-Api-KEY", ""}}, true, false},
      {"api-key", {{"api-key", "k"}}, true, false},
      {"envelope", {{"X-VLQ-Provider-Envelope", "e"}}, false, true},
      {"upstream key", {{"x-nvidia-upstream-key", "k"}}, false, true},
      {"a name that only starts alike", {{"x-api-key-id", "k"}, {"api-keys", "k"}}, false, false},
  };
  // Every row is checked against both lists. A header must be caught by exactly the list the row
  // expects: "api-key" sets runtime only and the envelope sets provider only. An empty value still
  // counts, and names that merely begin the same way, such as "x-api-key-id" or "api-keys", match
  // neither list.
  for (const Row& row : rows) {
    const http::Headers headers = headers_of(row.fields);
    EXPECT_EQ(carries_any_header(headers, RUNTIME_CREDENTIAL_HEADERS), row.runtime) << row.name;
    EXPECT_EQ(carries_any_header(headers, PROVIDER_CREDENTIAL_HEADERS), row.provider) << row.name;
  }
}

TEST(UpstreamRequest, LocalClientAuthentication) {
  // The secret is 64 'c' bytes, so `good` is 71 bytes: "Bearer", one space, then the secret. The
  // rows show that only that exact form passes; a lower-case scheme, a second space, or one byte
  // more or less is refused.
  const SecretString secret(std::string(64, 'c'));
  const std::string good = "Bearer " + std::string(64, 'c');
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    bool accepted;
  } rows[] = {
      {"exact", {{"authorization", good}}, true},
      {"name in any case", {{"Authorization", good}}, true},
      {"missing", {}, false},
      {"lower-case scheme", {{"authorization", "bearer " + std::string(64, 'c')}}, false},
      {"two spaces", {{"authorization", "Bearer  " + std::string(64, 'c')}}, false},
      {"secret alone", {{"authorization", std::string(64, 'c')}}, false},
      {"one byte short", {{"authorization", good.substr(0, good.size() - 1)}}, false},
      {"one byte more", {{"authorization", good + "c"}}, false},
      {"only in a second field", {{"authorization", "Bearer x"}, {"authorization", good}}, false},
      {"scheme only", {{"authorization", "Bearer "}}, false},
  };
  // The "only in a second field" row fails: only the first authorization field is compared, so a
  // correct value after a wrong one is not accepted.
  for (const Row& row : rows) {
    EXPECT_EQ(has_local_client_auth(headers_of(row.fields), secret), row.accepted) << row.name;
  }
}

TEST(UpstreamRequest, Urls) {
  struct Row {
    const char* name;
    std::string base;
    std::optional<std::string_view> query;
    std::string url;
  } rows[] = {
      {"plain", "http://127.0.0.1:8080/v1", std::nullopt, "http://127.0.0.1:8080/v1/models"},
      {"trailing slashes", "http://127.0.0.1:8080/v1//", std::nullopt,
       "http://127.0.0.1:8080/v1/models"},
      {"query kept encoded", "http://127.0.0.1:8080/v1", "limit=5&a=%20",
       "http://127.0.0.1:8080/v1/models?limit=5&a=%20"},
      {"empty query kept", "http://127.0.0.1:8080/v1", "", "http://127.0.0.1:8080/v1/models?"},
  };
  // The rows show that trailing slashes on the base are trimmed before "/models" is joined on. A
  // query is appended after "?" exactly as given, without re-encoding, and even when empty;
  // nullopt adds no "?" at all.
  for (const Row& row : rows)
    EXPECT_EQ(upstream_url(row.base, "models", row.query), row.url) << row.name;
}

TEST(UpstreamRequest, OnlyTheForwardedHeadersGoOn) {
  http::Headers headers = headers_of({{"Authorization", "Bearer secret"},
                                      {"Accept", "text/event-stream"},
                                      {"Content-Type", "application/json"},
                                      {"content-type", "text/plain"},
                                      {"cookie", "c=1"}});
  test::FakeBody body("");
  // The request's own path and query are not carried over; the URL handed to upstream_request is
  // used as it stands.
  http::Request request("POST", "/local/v1/responses?x=1", 11, std::move(headers), body);
  // This list picks the headers that go on and fixes their order. "openai-beta" is absent from the
  // request and so yields nothing, while authorization and cookie are dropped because they are not
  // listed.
  constexpr std::string_view kForwarded[] = {"content-type", "accept", "openai-beta"};
  http::ClientRequest upstream =
      upstream_request(request, "http://127.0.0.1:1/v1/responses", kForwarded, "{}");
  EXPECT_EQ(upstream.method, "POST");
  EXPECT_EQ(upstream.url, "http://127.0.0.1:1/v1/responses");
  EXPECT_EQ(upstream.body.view(), "{}");
  // Two headers: content-type with only its first value, "application/json", then accept.
  ASSERT_EQ(upstream.headers.size(), 2u);
  // In the order of the list, each with its first value; never sensitive.
  EXPECT_EQ(upstream.headers[0].name, "content-type");
  EXPECT_EQ(upstream.headers[0].value.view(), "application/json");
  EXPECT_EQ(upstream.headers[1].name, "accept");
  EXPECT_EQ(upstream.headers[1].value.view(), "text/event-stream");
  EXPECT_FALSE(upstream.headers[0].sensitive || upstream.headers[1].sensitive);
}

TEST(UpstreamRequest, SecretHeaders) {
  struct Row {
    const char* name;
    std::string prefix;
    std::string secret;
    bool added;
  } rows[] = {
      {"bearer", "Bearer ", "runtime-key-1", true},
      {"bare", "", "runtime-key-1", true},
      {"tab and high bytes pass", "", "a\tb\xc3\xa9", true},
      {"CR", "", "key\rx", false},
      {"LF", "Bearer ", "key\nx", false},
      {"NUL", "", std::string("key\0x", 5), false},
      {"DEL", "", "key\x7f", false},
  };
  // A fresh ClientRequest per row, so a refused secret can be shown to leave no header behind. The
  // rows show that CR, LF, NUL and DEL are refused, while tab and bytes above 0x7f pass.
  for (const Row& row : rows) {
    http::ClientRequest request;
    EXPECT_EQ(add_secret_header(request, "x-api-key", row.prefix, SecretString(row.secret)),
              row.added)
        << row.name;
    if (!row.added) {
      EXPECT_TRUE(request.headers.empty()) << row.name;
      continue;
    }
    ASSERT_EQ(request.headers.size(), 1u) << row.name;
    EXPECT_EQ(request.headers[0].name, "x-api-key");
    // The value is the prefix immediately followed by the secret, with no separator added, and the
    // header is marked sensitive.
    EXPECT_EQ(request.headers[0].value.view(), row.prefix + row.secret) << row.name;
    EXPECT_TRUE(request.headers[0].sensitive) << row.name;
  }
}

}  // namespace
}  // namespace vlq
