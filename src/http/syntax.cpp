/*
 * Checks whole strings against the per-byte HTTP character rules, testing every byte with
 * std::all_of.
 */
#include "http/syntax.hpp"

#include <algorithm>

namespace vlq::http {

bool is_token(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

// Unlike is_token, an empty value passes, since all_of holds on an empty range.
bool is_field_value(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(), is_field_value_char);
}

bool is_text_value(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

}  // namespace vlq::http
