/*
 * Checks an outgoing request and returns the first refusal found, each one an invalid_request
 * failure with a short description, in the order method, URL, header fields, HEAD body and time
 * limit. Separately, it decides from the method and body size whether a Content-Length-framed body
 * goes out; both functions read only their arguments.
 */
#include "http/client/request_check.hpp"

#include "base/text.hpp"
#include "http/syntax.hpp"

#include <array>

namespace vlq::http::detail {
namespace {

ClientFailure refused(std::string description) {
  return ClientFailure{ClientFailureKind::invalid_request, std::move(description)};
}

// Fields whose meaning belongs to the client (addressing, framing and the
// connection itself); a caller's copy would contradict what the client sends.
constexpr std::array<std::string_view, 9> kClientOwnedFields = {
    "host", "content-length", "transfer-encoding", "connection", "keep-alive", "proxy-connection",
    "te",   "trailer",        "upgrade",
};

}  // namespace

std::optional<ClientFailure> check_client_request(const ClientRequest& r) {
  if (!is_token(r.method)) return refused("invalid method");
  if (iequals(r.method, "CONNECT")) return refused("CONNECT is not sent");
  if (!istarts_with(r.url, "http://") && !istarts_with(r.url, "https://")) {
    return refused("not an http or https URL");
  }
  // The byte is taken unsigned, so bytes of 0x80 and above pass; only space, the controls and DEL
  // are refused.
  for (unsigned char c : r.url) {
    if (c <= 0x20 || c == 0x7f) return refused("URL holds a blank or control byte");
  }
  for (const ClientHeader& h : r.headers) {
    if (!is_token(h.name)) return refused("invalid header name");
    // Compared without regard to case, so "Content-Length", "content-length" and "CONTENT-LENGTH"
    // are all refused alike.
    for (std::string_view owned : kClientOwnedFields) {
      if (iequals(h.name, owned)) return refused("header set by the client itself");
    }
    if (!is_field_value(h.value.view())) return refused("invalid header value");
  }
  if (r.method == "HEAD" && r.body.size() != 0) return refused("HEAD with a body");
  if (r.total_limit.count() <= 0) return refused("no total time limit");
  return std::nullopt;
}

// Content-Length is sent for a body of any size or for POST, PUT or PATCH: a POST with no body
// goes out with "Content-Length: 0", a GET with 3 bytes with "Content-Length: 3", and a GET with
// none without the field.
bool sends_request_body(std::string_view method, std::size_t body_size) noexcept {
  if (method == "HEAD") return false;
  return body_size != 0 || method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace vlq::http::detail
