#pragma once
// Small text helpers shared by every layer: ASCII case folding, hexadecimal
// digits, percent-decoding and UTF-8.
//
// Case folding touches A-Z only; every other byte (non-ASCII included) is
// left as it is. Only the functions that return or append to a string
// allocate; all of it is pure and thread-safe. The functions a JSON
// string scan calls for every escape or non-ASCII byte are constexpr here,
// so that they inline into that loop.

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

namespace vlq {

// ---- ASCII case -----------------------------------------------------------

// A-Z to a-z; any other value, a code point beyond ASCII included, is
// returned unchanged. A template so that a char32_t code point is never
// narrowed on the way.
template <std::integral C>
constexpr C ascii_lower(C c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<C>(c + ('a' - 'A')) : c;
}

// A copy with A-Z lowered.
std::string to_ascii_lower(std::string_view s);

// Equality, prefix and suffix tests that ignore the case of A-Z only.
constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}
constexpr bool istarts_with(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}
constexpr bool iends_with(std::string_view s, std::string_view suffix) noexcept {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

// ---- Hexadecimal ----------------------------------------------------------

// The value of 0-9, a-f or A-F; -1 for anything else. It takes a code
// point, so a wider character is never read as a digit by truncation, and
// a negative char converts to a value far out of range.
constexpr int hex_digit_value(char32_t c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// The digit for the low four bits of `nibble`.
constexpr char lower_hex_digit(unsigned nibble) noexcept {
  return "0123456789abcdef"[nibble & 0xF];
}
constexpr char upper_hex_digit(unsigned nibble) noexcept {
  return "0123456789ABCDEF"[nibble & 0xF];
}

// Writes 2 * bytes.size() lower-case hex digits to `out`, high nibble
// first. Writing into the caller's storage lets a secret be encoded
// straight into wiping storage.
void hex_encode_into(std::string_view bytes, char* out) noexcept;
// The same as a new string.
std::string hex_encode(std::string_view bytes);

// ---- Percent-encoding -----------------------------------------------------

// Appends "%" and the byte as two upper-case hex digits.
void append_percent_encoded(std::string& out, unsigned char byte);

// Replaces each "%" followed by two hex digits with the byte they give. A
// "%" without two hex digits after it is kept as it is, so every input
// decodes; the result may be any bytes.
std::string percent_decode(std::string_view in);

// ---- UTF-8 ----------------------------------------------------------------
//
// Well-formed means shortest forms only, no encoded surrogates (U+D800 to
// U+DFFF) and nothing above U+10FFFF.

namespace utf8_detail {
// How many bytes a sequence starting with `lead` takes; 0 when no
// well-formed sequence starts with it (a continuation byte, C0, C1, F5-FF).
constexpr std::size_t sequence_size(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  return 0;
}
// The range of the second byte: narrower after E0 and F0 (no overlong
// forms), ED (no surrogates) and F4 (nothing above U+10FFFF).
constexpr unsigned char second_min(unsigned char lead) noexcept {
  return lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
}
constexpr unsigned char second_max(unsigned char lead) noexcept {
  return lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
}
constexpr bool is_continuation(unsigned char b) noexcept {
  return (b & 0xC0) == 0x80;
}
}  // namespace utf8_detail

// The length (1 to 4) of the well-formed sequence that starts at p, or 0
// when the bytes there are ill-formed or cut short by `end`. Needs p < end.
// One branch per sequence size: the JSON reader calls this for every
// non-ASCII character of every string.
constexpr std::size_t utf8_sequence_length(const unsigned char* p,
                                           const unsigned char* end) noexcept {
  using utf8_detail::is_continuation;
  const unsigned char lead = p[0];
  const auto left = end - p;
  auto second_ok = [&] {
    return p[1] >= utf8_detail::second_min(lead) && p[1] <= utf8_detail::second_max(lead);
  };
  switch (utf8_detail::sequence_size(lead)) {
    case 1:
      return 1;
    case 2:
      return left >= 2 && is_continuation(p[1]) ? 2 : 0;
    case 3:
      return left >= 3 && second_ok() && is_continuation(p[2]) ? 3 : 0;
    case 4:
      return left >= 4 && second_ok() && is_continuation(p[2]) && is_continuation(p[3]) ? 4 : 0;
    default:
      return 0;
  }
}

// True when the whole of `s` is well-formed UTF-8 (32 bytes at a time
// where the processor allows; base/utf8_validate.cpp).
bool is_utf8(std::string_view s) noexcept;

// Writes the UTF-8 form of `cp` to `out` and returns how many bytes that
// took (1 to 4). `cp` must be at most U+10FFFF; it is not checked, so
// that a caller that has already checked pays nothing more.
constexpr std::size_t write_utf8(char* out, char32_t cp) noexcept {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// The same, appended to a string.
void append_utf8(std::string& out, char32_t cp);

// Code points to UTF-8, each as append_utf8 writes it.
std::string encode_utf8(std::u32string_view in);

// UTF-8 to code points as the Encoding Standard's decoder reads it: each
// maximal ill-formed subpart (the longest start of a well-formed sequence,
// or else one byte) becomes one U+FFFD, so every input decodes.
std::u32string decode_utf8_lossy(std::string_view in);

}  // namespace vlq
