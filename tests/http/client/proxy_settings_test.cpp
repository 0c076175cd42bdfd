#include "http/client/proxy_settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vlq::http::detail {
namespace {

struct ProxyCase {
  const char* name;
  const char* servers;
  const char* bypass;
  const char* scheme;
  const char* host;
  std::optional<std::string> expected;
};

TEST(SystemProxy, ChoosesTheSchemesProxyUnlessTheHostBypassesIt) {
  const std::vector<ProxyCase> cases = {
      {"one proxy for every scheme", "proxy.corp:8080", "", "https", "api.example",
       "http://proxy.corp:8080"},
      {"per scheme, http", "http=p1:81;https=p2:8443", "", "http", "api.example", "http://p1:81"},
      {"per scheme, https", "http=p1:81;https=p2:8443", "", "https", "api.example",
       "http://p2:8443"},
      {"a scheme's own before the common one", "p0:3128 https=p2:443", "", "https", "a.example",
       "http://p2:443"},
      {"the common one for a scheme without its own", "p0:3128 https=p2:443", "", "http",
       "a.example", "http://p0:3128"},
      {"no proxy for the scheme", "http=p1:81", "", "https", "a.example", std::nullopt},
      {"other schemes are not used", "ftp=f:21;socks=s:1080", "", "http", "a.example",
       std::nullopt},
      {"the first entry of a scheme counts", "http=a:1;http=b:2", "", "http", "x.example",
       "http://a:1"},
      {"white space and empty entries", " \thttp=a:1 ;; https=b:2 ", "", "https", "x.example",
       "http://b:2"},
      {"no port: 80", "proxy.corp", "", "http", "x.example", "http://proxy.corp:80"},
      {"an https proxy without port: 443", "HTTPS://secure.corp", "", "http", "x.example",
       "https://secure.corp:443"},
      {"an IPv6 proxy without port", "[fd00::1]", "", "http", "x.example", "http://[fd00::1]:80"},
      {"an IPv6 proxy with port", "[fd00::1]:3128", "", "http", "x.example",
       "http://[fd00::1]:3128"},
      {"a path after the proxy is dropped", "http://p:8080/", "", "http", "x.example",
       "http://p:8080"},
      {"an entry without host", "http=", "", "http", "x.example", std::nullopt},
      {"a wildcard bypass", "p:1", "*.corp.example", "https", "WWW.Corp.Example", std::nullopt},
      {"a wildcard bypass needs its dot", "p:1", "*.corp.example", "https", "corp.example",
       "http://p:1"},
      {"an exact bypass", "p:1", "a.example;b.example", "http", "b.example", std::nullopt},
      {"an exact bypass is whole", "p:1", "example.com", "http", "www.example.com", "http://p:1"},
      {"a trailing wildcard", "p:1", "192.168.*", "http", "192.168.4.20", std::nullopt},
      {"a wildcard that backtracks", "p:1", "*a*b", "http", "xaxbxab", std::nullopt},
      {"a wildcard that does not match", "p:1", "*a*b", "http", "xaxbxa", "http://p:1"},
      {"<local> bypasses a name without a dot", "p:1", "<local>", "http", "intranet", std::nullopt},
      {"<local> keeps a name with a dot", "p:1", "<local>", "http", "intranet.corp", "http://p:1"},
      {"<local> keeps an IPv6 address", "p:1", "<local>", "http", "[fd00::2]", "http://p:1"},
      {"a bypass for one scheme, that scheme", "p:1", "https://*.secure.example", "https",
       "x.secure.example", std::nullopt},
      {"a bypass for one scheme, another scheme", "p:1", "https://*.secure.example", "http",
       "x.secure.example", "http://p:1"},
  };
  for (const ProxyCase& c : cases) {
    const SystemProxy proxy = SystemProxy::parse(c.servers, c.bypass);
    EXPECT_EQ(proxy.proxy_for(c.scheme, c.host), c.expected) << c.name;
  }
}

TEST(SystemProxy, NamesNoProxyWhenEmpty) {
  EXPECT_TRUE(SystemProxy().empty());
  EXPECT_TRUE(SystemProxy::parse(" ; ", "*").empty());
  EXPECT_TRUE(SystemProxy::parse("ftp=f:21", "").empty());
  EXPECT_FALSE(SystemProxy::parse("p:1", "").empty());
}

struct PrecedenceCase {
  const char* name;
  bool environment_http;
  bool environment_https;
  const char* scheme;
  std::optional<std::string> expected;
};

// A scheme the environment names a proxy for is left to libcurl, which
// takes the environment's.
TEST(ProxySettings, TheEnvironmentComesFirst) {
  const std::vector<PrecedenceCase> cases = {
      {"neither: the system's", false, false, "https", "http://p:1"},
      {"the environment's http only, https", true, false, "https", "http://p:1"},
      {"the environment's http only, http", true, false, "http", std::nullopt},
      {"the environment's https only, https", false, true, "https", std::nullopt},
  };
  for (const PrecedenceCase& c : cases) {
    ProxySettings settings;
    settings.environment_http = c.environment_http;
    settings.environment_https = c.environment_https;
    settings.system = SystemProxy::parse("p:1", "");
    EXPECT_EQ(settings.system_proxy_for(c.scheme, "a.example"), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vlq::http::detail
