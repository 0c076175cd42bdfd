#pragma once
// Pieces of the JSON reading rules that the reader (json_read.cpp) and the
// member scan (json_scan.cpp) share, so that both refuse exactly the same
// texts. Internal to src/records; pure.

#include "base/text.hpp"

#include <cstddef>

namespace vlq::json_syntax {

// One escape in a string, at a reverse solidus: how many bytes it takes
// (2, 6, or 12 for a surrogate pair) and how many fewer its UTF-8 form
// has; or, when it breaks the rules, length 0 and what is wrong.
struct Escape {
  std::size_t length = 0;
  std::size_t shrink = 0;
  const char* error = nullptr;
};

// Four hex digits at p (the caller checked there are four bytes); -1 if not.
inline long hex4(const unsigned char* p) noexcept {
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_digit_value(p[i]);
    if (h < 0) return -1;
    v = (v << 4) | h;
  }
  return v;
}

// `p` points at the reverse solidus, `end` at the end of the text.
inline Escape escape_at(const unsigned char* p, const unsigned char* end) noexcept {
  if (end - p < 2) return {0, 0, "end of input while parsing a string"};
  const unsigned e = p[1];
  if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
      e == 't') {
    return {2, 1, nullptr};
  }
  if (e != 'u') return {0, 0, "invalid escape in a string"};
  const long cp = end - p >= 6 ? hex4(p + 2) : -1;
  if (cp < 0) return {0, 0, "invalid \\u escape in a string"};
  if (cp >= 0xDC00 && cp <= 0xDFFF) return {0, 0, "lone low surrogate in a string"};
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    const long low = (end - p >= 12 && p[6] == '\\' && p[7] == 'u') ? hex4(p + 8) : -1;
    if (low < 0xDC00 || low > 0xDFFF) {
      return {0, 0, "high surrogate not followed by a low surrogate"};
    }
    return {12, 8, nullptr};  // twelve escape bytes give four UTF-8 bytes
  }
  return {6, 6 - static_cast<std::size_t>(cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3), nullptr};
}

// Whether a number's text (already checked for JSON number syntax) reads
// as a number: integers always (beyond 64 bits as floats), a float unless
// its magnitude is beyond a double (underflow reads as zero).
bool number_in_range(const unsigned char* start, const unsigned char* end, bool integral) noexcept;

}  // namespace vlq::json_syntax
