/*
 * Table test of read_system_proxy. Each row applies its settings through ScopedInternetSettings,
 * reads the proxy, and expects either no value or exactly the row's server and bypass texts.
 */
#include "platform/system_proxy.hpp"

#include "support/internet_settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vlq {
namespace {

using test::ScopedInternetSettings;

struct Row {
  const char* name;
  ScopedInternetSettings::Settings settings;
  std::optional<std::string> servers;  // none: no proxy read
  std::string bypass;
};

TEST(SystemProxy, TheManualProxyOfTheInternetSettings) {
  const Row rows[] = {
      {"proxy and bypass",
       {true, false, "http=p1:81;https=p2:8443", "*.corp.example;<local>", ""},
       "http=p1:81;https=p2:8443",
       "*.corp.example;<local>"},
      {"proxy without bypass", {true, false, "proxy.corp:3128", "", ""}, "proxy.corp:3128", ""},
      {"a proxy that is switched off", {false, false, "proxy.corp:3128", "", ""}, std::nullopt, ""},
      {"automatic detection only", {false, true, "", "", ""}, std::nullopt, ""},
      {"a configuration script only",
       {false, false, "", "", "http://wpad.corp.example/proxy.pac"},
       std::nullopt,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // It is declared in the loop body, so each row's settings scope ends before the next row
    // applies its own.
    ScopedInternetSettings scoped(row.settings);
    const std::optional<SystemProxyTexts> read = read_system_proxy();
    // Presence must match first. The texts are compared only after that, and rows expecting no
    // value skip the comparison.
    ASSERT_EQ(read.has_value(), row.servers.has_value());
    if (!read) continue;
    EXPECT_EQ(read->servers, *row.servers);
    EXPECT_EQ(read->bypass, row.bypass);
  }
}

}  // namespace
}  // namespace vlq
