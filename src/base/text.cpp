/*
 * ASCII lowering, hex and percent encoding, percent-decoding and UTF-8 encoding and lossy
 * decoding, built on the constexpr helpers of text.hpp. decode_utf8_lossy walks its input with
 * utf8_sequence_length: a well-formed sequence is turned into a code point by decode_sequence, and
 * an ill-formed spot is skipped as far as ill_formed_length reaches and becomes one U+FFFD.
 */
#include "base/text.hpp"

namespace vlq {

std::string to_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

void hex_encode_into(std::string_view bytes, char* out) noexcept {
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    *out++ = lower_hex_digit(b >> 4);
    *out++ = lower_hex_digit(b);
  }
}

std::string hex_encode(std::string_view bytes) {
  // Sized to the exact two digits per byte that hex_encode_into writes.
  std::string out(2 * bytes.size(), '\0');
  hex_encode_into(bytes, out.data());
  return out;
}

void append_percent_encoded(std::string& out, unsigned char byte) {
  const char encoded[3] = {'%', upper_hex_digit(byte >> 4), upper_hex_digit(byte)};
  out.append(encoded, 3);
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // The size test keeps i + 1 and i + 2 in range, so a "%4" at the end is kept as it is; "%41"
    // gives 4 * 16 + 1 = 65, the byte 'A'.
    if (in[i] == '%' && in.size() - i >= 3) {
      const int hi = hex_digit_value(static_cast<unsigned char>(in[i + 1]));
      const int lo = hex_digit_value(static_cast<unsigned char>(in[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // With the loop's ++i, this steps past both digits.
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, write_utf8(bytes, cp));
}

std::string encode_utf8(std::u32string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char32_t c : in) append_utf8(out, c);
  return out;
}

namespace {

// The code point of a sequence utf8_sequence_length accepted.
char32_t decode_sequence(const unsigned char* p, std::size_t n) noexcept {
  // Indexed by the sequence length, each mask keeps the lead byte's payload bits: C3 A9 gives
  // (0xC3 & 0x1F) << 6 | 0x29 = 0xE9.
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = p[0] & kLeadBits[n];
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return cp;
}

// The bytes of the maximal ill-formed subpart at p, where no well-formed
// sequence starts: the lead byte with whatever follows it as far as some
// well-formed sequence could still begin that way, and at least one byte.
std::size_t ill_formed_length(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char lead = p[0];
  const std::size_t n = utf8_detail::sequence_size(lead);
  const auto left = static_cast<std::size_t>(end - p);
  if (n < 2 || left < 2) return 1;
  // A second byte out of range is left to start the next scan.
  if (p[1] < utf8_detail::second_min(lead) || p[1] > utf8_detail::second_max(lead)) return 1;
  std::size_t k = 2;
  while (k < n && k < left && utf8_detail::is_continuation(p[k])) ++k;
  return k;
}

}  // namespace

std::u32string decode_utf8_lossy(std::string_view in) {
  constexpr char32_t kReplacement = 0xFFFD;
  std::u32string out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = p + in.size();
  while (p < end) {
    const std::size_t n = utf8_sequence_length(p, end);
    if (n != 0) {
      out.push_back(decode_sequence(p, n));
      p += n;
    } else {
      out.push_back(kReplacement);
      // This always advances at least one byte, so the loop ends.
      p += ill_formed_length(p, end);
    }
  }
  return out;
}

}  // namespace vlq
