#include "http/client/proxy_settings.hpp"

#include "base/text.hpp"
#include "http/client/curl_global.hpp"
#include "platform/system_proxy.hpp"

#include <cstddef>

namespace vlq::http::detail {

namespace {

// The entries of a list separated by ';' or white space.
std::vector<std::string_view> entries(std::string_view list) {
  std::vector<std::string_view> out;
  constexpr std::string_view kSeparators = "; \t\r\n";
  std::size_t at = 0;
  while ((at = list.find_first_not_of(kSeparators, at)) != std::string_view::npos) {
    const std::size_t end = std::min(list.find_first_of(kSeparators, at), list.size());
    out.push_back(list.substr(at, end - at));
    at = end;
  }
  return out;
}

// "[<proxy scheme>://]<host>[:<port>]" as a URL with its port; empty when
// there is no host.
std::string proxy_url(std::string_view entry) {
  std::string scheme = "http";
  if (const auto at = entry.find("://"); at != std::string_view::npos) {
    scheme = to_ascii_lower(entry.substr(0, at));
    entry.remove_prefix(at + 3);
  }
  entry = entry.substr(0, entry.find('/'));
  if (entry.empty()) return {};
  const std::size_t host_end = entry.front() == '[' ? entry.find(']') : 0;
  if (host_end == std::string_view::npos) return {};
  const bool has_port = entry.find(':', host_end) != std::string_view::npos;
  std::string url = scheme + "://" + std::string(entry);
  if (!has_port) url += scheme == "https" ? ":443" : ":80";
  return url;
}

// Whether `text` matches `pattern` whole, '*' standing for any run of
// characters; both in lower case. Backtracks to the last '*' only, so the
// work stays linear in practice and nothing recurses.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

SystemProxy SystemProxy::parse(std::string_view servers, std::string_view bypass) {
  SystemProxy proxy;
  for (std::string_view entry : entries(servers)) {
    std::string* slot = &proxy.any_;
    if (const auto eq = entry.find('='); eq != std::string_view::npos) {
      const std::string_view scheme = entry.substr(0, eq);
      entry.remove_prefix(eq + 1);
      if (iequals(scheme, "http")) {
        slot = &proxy.http_;
      } else if (iequals(scheme, "https")) {
        slot = &proxy.https_;
      } else {
        continue;
      }
    }
    if (slot->empty()) *slot = proxy_url(entry);  // the first entry of a scheme counts
  }
  for (std::string_view entry : entries(bypass)) {
    if (iequals(entry, "<local>")) {
      proxy.bypass_local_ = true;
    } else {
      proxy.bypass_.push_back(to_ascii_lower(entry));
    }
  }
  return proxy;
}

std::optional<std::string> SystemProxy::proxy_for(std::string_view scheme,
                                                  std::string_view host) const {
  const std::string& own = scheme == "http" ? http_ : scheme == "https" ? https_ : any_;
  const std::string& chosen = own.empty() ? any_ : own;
  if (chosen.empty()) return std::nullopt;
  if (bypass_local_ && !host.starts_with('[') && host.find('.') == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string lower_host = to_ascii_lower(host);
  const std::string with_scheme = std::string(scheme) + "://" + lower_host;
  for (const std::string& pattern : bypass_) {
    // An entry may name the scheme it bypasses for.
    const bool scheme_given = pattern.find("://") != std::string::npos;
    if (glob_match(pattern, scheme_given ? with_scheme : lower_host)) return std::nullopt;
  }
  return chosen;
}

std::string compose_no_proxy(const char* environment_list) {
  // libcurl matches IP literals by address (CIDR since 7.86), so every
  // spelling of the loopback addresses is covered, bracketed IPv6 included.
  std::string list = "127.0.0.0/8,::1,localhost";
  if (environment_list == nullptr || *environment_list == '\0') return list;
  // libcurl honours "*" only as the whole list.
  if (std::string_view(environment_list) == "*") return "*";
  list += ',';
  list += environment_list;
  return list;
}

ProxySettings ProxySettings::read() {
  ProxySettings settings;
  std::optional<std::string> environment_list = curl_environment("no_proxy");
  if (!environment_list) environment_list = curl_environment("NO_PROXY");
  settings.no_proxy = compose_no_proxy(environment_list ? environment_list->c_str() : nullptr);

  // libcurl's own order: the scheme's variable (never HTTP_PROXY in upper
  // case), then all_proxy, then ALL_PROXY.
  auto named = [](const char* name) { return curl_environment(name).has_value(); };
  const bool all = named("all_proxy") || named("ALL_PROXY");
  settings.environment_http = named("http_proxy") || all;
  settings.environment_https = named("https_proxy") || named("HTTPS_PROXY") || all;

  if (auto texts = read_system_proxy()) {
    settings.system = SystemProxy::parse(texts->servers, texts->bypass);
  }
  return settings;
}

std::optional<std::string> ProxySettings::system_proxy_for(std::string_view scheme,
                                                           std::string_view host) const {
  if (system.empty()) return std::nullopt;
  if (scheme == "http" ? environment_http : environment_https) return std::nullopt;
  return system.proxy_for(scheme, host);
}

}  // namespace vlq::http::detail
