/*
 * Holds the request-shaping steps the gateways share: header presence checks, the local bearer
 * check, URL joining, the forwarded-header copy and the sensitive credential header.
 */
#include "gateway/common/upstream_request.hpp"

#include "http/headers.hpp"
#include "http/syntax.hpp"

namespace vlq {

// Names are compared exactly against the lower-case lists, and the first hit returns, so the cost
// is at most headers times names.
bool carries_any_header(const http::Headers& headers, std::span<const std::string_view> names) {
  for (const auto field : headers) {
    for (std::string_view name : names) {
      if (field.name == name) return true;
    }
  }
  return false;
}

bool has_local_client_auth(const http::Headers& headers, const SecretString& local_client_secret) {
  auto value = http::first_text_value(headers, "authorization");
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme is case-sensitive with one space: "bearer abc" fails here, and "Bearer  abc" sends
  // " abc" to the secret comparison, which fails.
  if (!value || !value->starts_with(kScheme)) return false;
  return local_client_secret.equals(value->substr(kScheme.size()));
}

std::string upstream_url(std::string_view base, std::string_view suffix,
                         std::optional<std::string_view> query) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url;
  url.reserve(base.size() + 1 + suffix.size() + (query ? 1 + query->size() : 0));
  url += base;
  url += '/';
  url += suffix;
  if (query) {
    url += '?';
    url += *query;
  }
  return url;
}

http::ClientRequest upstream_request(const http::Request& request, std::string url,
                                     std::span<const std::string_view> forwarded,
                                     std::string body) {
  http::ClientRequest upstream;
  upstream.method = std::string(request.method());
  upstream.url = std::move(url);
  for (std::string_view name : forwarded) {
    if (auto value = request.headers().first(name)) {
      // Only the first value of each listed header goes on, in the list's order, flagged as not
      // sensitive.
      upstream.headers.push_back({std::string(name), SecretString(*value), false});
    }
  }
  upstream.body = http::ClientRequestBody::bytes(std::move(body));
  return upstream;
}

bool add_secret_header(http::ClientRequest& request, std::string_view name, std::string_view prefix,
                       SecretString secret) {
  // Both parts are checked before anything is built, so a refusal leaves the request untouched;
  // the secret, taken by value, is gone on return either way.
  if (!http::is_field_value(prefix) || !http::is_field_value(secret.view())) return false;
  SecretString value;
  value.reserve(prefix.size() + secret.size());
  value.append(prefix);
  value.append(secret.view());
  // The true flag marks this header sensitive, unlike the forwarded ones.
  request.headers.push_back({std::string(name), std::move(value), true});
  return true;
}

}  // namespace vlq
