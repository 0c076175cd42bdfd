#pragma once
// The proxy the user's system settings name beyond the environment (which
// libcurl reads by itself): on Windows the manual proxy of the Internet
// Settings of the current user; on Linux there is none. The texts are
// given as the system keeps them; the HTTP client reads them (see
// http/client/proxy_settings.hpp). The automatic configuration (detection
// or a configuration script) is not followed.

#include <optional>
#include <string>

namespace vlq {

struct SystemProxyTexts {
  std::string servers;  // the proxy servers, per scheme or for all
  std::string bypass;   // the hosts that bypass them; may be empty
};

// None when the settings name no proxy server or cannot be read.
std::optional<SystemProxyTexts> read_system_proxy();

}  // namespace vlq
