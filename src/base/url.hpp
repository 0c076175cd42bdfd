#pragma once
// Url: an absolute URL parsed by the basic URL parser of the WHATWG URL
// Standard, with no base URL and no state override, and its serialisations.
//
// Every scheme is parsed as the Standard says, special schemes (http, https,
// ws, wss, ftp, file) included, so a refusal always means "not an absolute
// URL". Non-ASCII domains go through UTS #46 (libidn2, non-transitional); that
// step is stricter than the Standard in a few corners (see url.cpp) and only
// ever refuses more, never accepts more.
//
// The input is UTF-8; ill-formed sequences are read as U+FFFD, as a UTF-8
// decoder would. Parsing is pure, thread-safe and linear in the input (the
// IDNA step is bounded by DNS name lengths). A refusal carries a short
// internal reason, never a part of the input.

#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlq {

enum class UrlHostType : std::uint8_t {
  none,    // no host (e.g. "mailto:x")
  empty,   // the empty host (e.g. "file:///x")
  domain,  // an ASCII domain after IDNA processing
  ipv4,    // serialised in dotted decimal
  ipv6,    // serialised compressed, in brackets
  opaque,  // the percent-encoded host of a non-special URL
};

class Url {
 public:
  // The whole URL (the Standard's href).
  std::string_view href() const noexcept { return href_; }
  // The ASCII serialisation of the origin: "scheme://host[:port]" for http,
  // https, ws, wss and ftp (the port only when it is not the default, which
  // parsing already dropped), the path URL's origin for blob: URLs whose
  // path is an http(s) URL, and "null" for every other (opaque) origin.
  std::string origin() const;
  // Lower-case, without the ":".
  std::string_view scheme() const noexcept { return scheme_; }
  bool is_special() const noexcept;
  // Percent-encoded; empty when absent (the Standard has no null for them).
  std::string_view username() const noexcept { return username_; }
  std::string_view password() const noexcept { return password_; }
  // The serialised host, or none (when the host type is none).
  std::optional<std::string_view> host() const noexcept;
  UrlHostType host_type() const noexcept { return host_type_; }
  // None when no port was written or it equals the scheme's default.
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  // The serialised path: "/a/b" for hierarchical URLs, the opaque path text
  // otherwise.
  std::string_view path() const noexcept { return path_; }
  bool has_opaque_path() const noexcept { return opaque_path_; }
  // Without the "?" / "#"; an empty query or fragment is present and empty.
  std::optional<std::string_view> query() const noexcept;
  std::optional<std::string_view> fragment() const noexcept;

 private:
  friend class UrlParser;

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  std::string path_;
  std::string query_;
  std::string fragment_;
  std::optional<std::uint16_t> port_;
  UrlHostType host_type_ = UrlHostType::none;
  bool opaque_path_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;
};

// Parses `input` as an absolute URL.
Result<Url> parse_url(std::string_view input);

// Appends `text` as the application/x-www-form-urlencoded serializer writes
// a name or a value: ASCII letters, digits and "*-._" as they are, a space
// as "+", every other byte as "%" and two upper-case hex digits.
void append_form_urlencoded(std::string& out, std::string_view text);

}  // namespace vlq
