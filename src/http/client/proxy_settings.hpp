#pragma once
// Which proxy a transfer goes through. Internal to src/http.
//
// libcurl reads the environment's proxies by itself (http_proxy;
// https_proxy or HTTPS_PROXY; all_proxy or ALL_PROXY). The system's own
// settings (the Internet Settings on Windows, see platform/system_proxy.hpp)
// serve a scheme for which the environment names no proxy. Whichever names
// the proxy, a loopback destination (127.0.0.0/8, ::1, localhost) never goes
// through it, nor does a destination on the environment's no-proxy list.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlq::http::detail {

// The proxies of the system's settings and the hosts that bypass them.
class SystemProxy {
 public:
  SystemProxy() = default;  // no proxy

  // `servers`: entries separated by ';' or white space, each
  // "[<scheme>=][<proxy scheme>://]<host>[:<port>]". An entry without
  // "<scheme>=" serves every scheme that has no entry of its own; entries
  // for schemes other than http and https are not used. A proxy without a
  // port listens on 80 (443 for an https proxy).
  // `bypass`: entries separated by ';' or white space, host patterns in
  // which '*' stands for any run of characters, matched whole and without
  // regard to case; "<local>" stands for every host name without a dot.
  static SystemProxy parse(std::string_view servers, std::string_view bypass);

  bool empty() const noexcept { return http_.empty() && https_.empty() && any_.empty(); }

  // The proxy, as a URL, for a destination of `scheme` ("http" or "https")
  // on `host` (as the URL spells it, an IPv6 address in brackets); none
  // when the scheme has no proxy or the host bypasses it.
  std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host) const;

 private:
  std::string http_;
  std::string https_;
  std::string any_;
  std::vector<std::string> bypass_;  // lower case
  bool bypass_local_ = false;
};

// The no-proxy list handed to every transfer: the loopback destinations,
// which are never proxied, followed by the environment's own list
// (`no_proxy`, else `NO_PROXY`; nullptr when neither is set), which libcurl
// would otherwise have read by itself.
std::string compose_no_proxy(const char* environment_list);

struct ProxySettings {
  std::string no_proxy;  // every transfer's no-proxy list
  // Whether the environment names a proxy for http, and for https.
  bool environment_http = false;
  bool environment_https = false;
  SystemProxy system;

  // Read from the environment as libcurl reads it, and from the system's
  // settings. Needs curl_global_setup.
  static ProxySettings read();

  // The proxy a transfer to `scheme` and `host` is given: the system's,
  // when the environment names none for the scheme. None: libcurl goes by
  // the environment. The no-proxy list applies either way.
  std::optional<std::string> system_proxy_for(std::string_view scheme, std::string_view host) const;
};

}  // namespace vlq::http::detail
