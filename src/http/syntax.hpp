#pragma once
// The character rules of HTTP fields (RFC 9110): tokens, which names and
// methods must be, and the bytes a field value may hold. Pure and
// thread-safe.

#include <string_view>

namespace vlq::http {

// tchar: a letter, a digit or one of !#$%&'*+-.^_`|~ (so no separator, no
// blank, no control byte and nothing beyond ASCII).
constexpr bool is_tchar(char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// One or more tchar.
bool is_token(std::string_view s) noexcept;

// A byte a field value may hold as it is relayed: anything but a control
// byte (a tab aside) and DEL. Visible ASCII, space, tab and obs-text pass;
// CR, LF and NUL, which could end or split a head line, do not.
constexpr bool is_field_value_char(char c) noexcept {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 0x20 || b == '\t') && b != 0x7F;
}

// Every byte is_field_value_char (the empty value included).
bool is_field_value(std::string_view value) noexcept;

// Stricter: every byte is visible ASCII (0x20 to 0x7E) or a tab, no
// obs-text. The only header values this program reads as text.
bool is_text_value(std::string_view value) noexcept;

}  // namespace vlq::http
