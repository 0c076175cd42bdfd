// The manual proxy of the Internet Settings of the current user, as WinHTTP
// reads them.

#include "platform/system_proxy.hpp"

#include "platform/windows/wide_text.hpp"

// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

namespace vlq {

namespace {

// Frees the texts WinHTTP allocated for the settings.
struct ProxyConfig {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  ProxyConfig() = default;
  ProxyConfig(const ProxyConfig&) = delete;
  ProxyConfig& operator=(const ProxyConfig&) = delete;
  ~ProxyConfig() {
    for (LPWSTR text : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass}) {
      if (text != nullptr) ::GlobalFree(text);
    }
  }
};

}  // namespace

std::optional<SystemProxyTexts> read_system_proxy() {
  ProxyConfig settings;
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&settings.config)) return std::nullopt;
  if (settings.config.lpszProxy == nullptr || *settings.config.lpszProxy == L'\0') {
    return std::nullopt;
  }
  SystemProxyTexts texts;
  texts.servers = windows::narrow(settings.config.lpszProxy);
  if (settings.config.lpszProxyBypass != nullptr) {
    texts.bypass = windows::narrow(settings.config.lpszProxyBypass);
  }
  return texts;
}

}  // namespace vlq
