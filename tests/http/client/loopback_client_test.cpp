#include "http/client/loopback_client.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vlq::http::detail {
namespace {

struct Expected {
  std::vector<std::string> endpoints;  // "address port", in order
  std::string host;
  std::string target;
};

struct Row {
  const char* name;
  std::string url;
  std::optional<Expected> expected;  // nothing: libcurl's road
};

// Which requests the client's own road takes, and what it sends them as;
// everything else goes through libcurl.
TEST(LoopbackTarget, TakesPlainHttpToLoopbackAddressesOnly) {
  const std::vector<Row> rows = {
      {"IPv4 loopback", "http://127.0.0.1:8080/v1/models?limit=5",
       Expected{{"127.0.0.1 8080"}, "127.0.0.1:8080", "/v1/models?limit=5"}},
      {"any address of 127/8", "http://127.0.0.2:1/",
       Expected{{"127.0.0.2 1"}, "127.0.0.2:1", "/"}},
      {"default port", "http://127.0.0.1/x", Expected{{"127.0.0.1 80"}, "127.0.0.1", "/x"}},
      {"explicit default port", "http://127.0.0.1:80/x",
       Expected{{"127.0.0.1 80"}, "127.0.0.1", "/x"}},
      {"IPv6 loopback", "http://[::1]:9/a", Expected{{"::1 9"}, "[::1]:9", "/a"}},
      {"IPv6 loopback written long", "http://[0:0:0:0:0:0:0:1]:9/a",
       Expected{{"::1 9"}, "[0:0:0:0:0:0:0:1]:9", "/a"}},
      {"localhost: both addresses", "http://localhost:11434/v1/chat/completions",
       Expected{{"127.0.0.1 11434", "::1 11434"}, "localhost:11434", "/v1/chat/completions"}},
      {"scheme and localhost in capitals", "HTTP://LocalHost:7/",
       Expected{{"127.0.0.1 7", "::1 7"}, "LocalHost:7", "/"}},
      {"no path", "http://127.0.0.1:7", Expected{{"127.0.0.1 7"}, "127.0.0.1:7", "/"}},
      {"query without a path", "http://127.0.0.1:7?q",
       Expected{{"127.0.0.1 7"}, "127.0.0.1:7", "/?q"}},
      {"fragment never sent", "http://127.0.0.1:7/a?b#c",
       Expected{{"127.0.0.1 7"}, "127.0.0.1:7", "/a?b"}},
      {"target byte for byte", "http://127.0.0.1:7/a/../%2e/b?x=%zz",
       Expected{{"127.0.0.1 7"}, "127.0.0.1:7", "/a/../%2e/b?x=%zz"}},
      {"https", "https://127.0.0.1:7/", std::nullopt},
      {"another host", "http://192.0.2.10:8080/", std::nullopt},
      {"a name", "http://example.test/", std::nullopt},
      {"a subdomain of localhost", "http://a.localhost:7/", std::nullopt},
      {"IPv4 short form", "http://127.1:7/", std::nullopt},
      {"IPv4-mapped IPv6", "http://[::ffff:127.0.0.1]:7/", std::nullopt},
      {"user information", "http://user:pass@127.0.0.1:7/", std::nullopt},
      {"port zero", "http://127.0.0.1:0/", std::nullopt},
      {"port out of range", "http://127.0.0.1:65536/", std::nullopt},
      {"port not a number", "http://127.0.0.1:x/", std::nullopt},
      {"unclosed bracket", "http://[::1:7/", std::nullopt},
  };
  for (const Row& row : rows) {
    const auto got = loopback_target(row.url);
    ASSERT_EQ(got.has_value(), row.expected.has_value()) << row.name;
    if (!got) continue;
    std::vector<std::string> endpoints;
    for (const auto& e : got->endpoints) {
      endpoints.push_back(e.address().to_string() + " " + std::to_string(e.port()));
    }
    EXPECT_EQ(endpoints, row.expected->endpoints) << row.name;
    EXPECT_EQ(got->host, row.expected->host) << row.name;
    EXPECT_EQ(got->target, row.expected->target) << row.name;
  }
}

}  // namespace
}  // namespace vlq::http::detail
